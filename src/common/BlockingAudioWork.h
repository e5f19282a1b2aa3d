#pragma once
// Two process-wide serial queues for blocking work, and run(), which submits one job to a queue
// from a coroutine. The awaiting coroutine is suspended (never blocked) until the queue reaches
// the job; it then resumes on its own thread with the job's result or error.
//
// Cancellation (through the caller's token):
//  - set before the job starts: the job never runs; the caller still resumes only when the queue
//    reaches the job, with CancellationError;
//  - set while the job runs: the job is not interrupted; its next poll of Cancellation throws;
//  - a job that finished returns its result even if cancelled meanwhile.
#include "common/Async.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavro {

// A serial FIFO queue with one thread of its own. Created once, never destroyed.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    // The full label; the thread's own name is cut to 15 bytes.
    const QString &label() const { return label_; }
    void submit(std::function<void()> block);
    // True when called on this queue's thread.
    bool isCurrent() const;

private:
    void loop();
    QString label_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> blocks_;
    std::thread::id threadId_;
    std::thread thread_;
};

namespace BlockingAudioWork {

// The flag a job polls. Only run() sets it (from the caller's cancellation); it never resets.
class Cancellation {
public:
    bool isCancelled() const;
    // Throws CancellationError when the flag is set.
    void check() const;
    // A callback that performs check(), for routines taking a poll callback without arguments.
    std::function<void()> poller() const {
        return [this] { check(); };
    }
    void set();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
};

// "tavro.disc-io": everything that touches the CD, its volume or the audio taken from it.
SerialQueue &disc();
// "tavro.report-files": history, earlier-rip search, report read-back, CUETools check.
SerialQueue &reportFiles();

namespace detail {
template <typename R>
struct RunAwaiter {
    SerialQueue *queue;
    std::shared_ptr<Cancellation> cancellation;
    std::function<R(Cancellation &)> job;
    tavro::detail::Outcome<R> outcome;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        QObject *context = tavro::detail::threadContext();
        queue->submit([this, handle, context] {
            if (cancellation->isCancelled()) {
                outcome.error = std::make_exception_ptr(CancellationError());
            } else {
                auto call = [this]() -> R { return job(*cancellation); };
                outcome.run(call);
            }
            QMetaObject::invokeMethod(context, [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    R await_resume() { return outcome.take(); }
};
} // namespace detail

// Runs job(cancellation) on the queue. See the header comment for the cancellation rules.
template <typename F>
auto run(SerialQueue &queue, CancellationToken token, F job) -> Task<std::invoke_result_t<F, Cancellation &>> {
    using R = std::invoke_result_t<F, Cancellation &>;
    auto cancellation = std::make_shared<Cancellation>();
    auto callbackId = token.onCancel([cancellation] { cancellation->set(); });
    detail::RunAwaiter<R> awaiter{&queue, cancellation, std::function<R(Cancellation &)>(std::move(job)), {}};
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            co_await awaiter;
        } catch (...) {
            error = std::current_exception();
        }
        token.remove(callbackId);
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        try {
            result.emplace(co_await awaiter);
        } catch (...) {
            error = std::current_exception();
        }
        token.remove(callbackId);
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

} // namespace BlockingAudioWork
} // namespace tavro
