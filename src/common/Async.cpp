#include "common/Async.h"

#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <thread>

namespace tavro {

std::chrono::nanoseconds continuousNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace detail {

QObject *threadContext() {
    // Deliberately never deleted while the thread lives: posted resumptions may still target it.
    static thread_local QObject *context = new QObject();
    return context;
}

void startOnWorker(std::function<void()> fn) {
    static QThreadPool *pool = [] {
        auto p = new QThreadPool();
        p->setMaxThreadCount(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
        p->setExpiryTimeout(30000);
        return p;
    }();
    pool->start(std::move(fn));
}

void TimerAwaiter::await_suspend(std::coroutine_handle<> handle) {
    QObject *context = threadContext();
    auto once = std::make_shared<ResumeOnce>(handle, context);
    QTimer::singleShot(std::chrono::milliseconds(milliseconds), Qt::PreciseTimer, context, [once] { once->fire(); });
    callback = token.onCancel([once] { once->fire(); });
}

} // namespace detail

Task<void> sleepFor(std::chrono::nanoseconds duration, CancellationToken token) {
    const auto deadline = continuousNow() + duration;
    for (;;) {
        token.check();
        const auto remaining = deadline - continuousNow();
        if (remaining <= std::chrono::nanoseconds::zero())
            co_return;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        // Named, not a temporary: g++ 12 destroys a temporary awaiter of a co_await expression
        // twice, which here released the token's shared state once too often.
        detail::TimerAwaiter awaiter{ms, token};
        co_await awaiter;
    }
}

} // namespace tavro
