#pragma once
// The async kit. Orchestration runs as QCoro coroutines (tavro::Task<T>) on the GUI thread; every
// await resumes on the thread that awaited. Blocking work never runs on the GUI thread:
//  - onWorker(f): runs f() on a worker thread, resumes the caller with its result or error.
//  - BlockingAudioWork::run (BlockingAudioWork.h): runs a job on one of the two serial queues.
//  - sleepFor(d, token): cancellable wait measured on CLOCK_BOOTTIME (the continuous clock).
//  - syncWait(task): drives a task to its end in a nested event loop (tests, the quit path);
//    unlike QCoro::waitFor it rethrows the task's error.
//  - TaskHandle<T>: a started coroutine with its own cancellation token, awaitable by many.
// QCoro 0.8 moves from a non-const lvalue given to co_return (`co_return member;` empties the
// member): co_return a local, or copy into a const local first.
// Coroutine rules (g++ 12): parameters by value, no co_await inside catch, no capturing
// coroutine lambdas, and no lambda or braced awaiter temporaries inside a co_await expression:
// g++ 12 destroys such temporaries twice (a double free). Name them first:
//     auto job = [v] { return work(v); };            // or: auto task = onWorker([v] {...});
//     auto result = co_await onWorker(job);          //     auto result = co_await task;
#include "common/Cancellation.h"
#include "common/Errors.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tavro {

template <typename T = void>
using Task = QCoro::Task<T>;

// Nanoseconds on CLOCK_BOOTTIME (keeps counting while the machine sleeps).
std::chrono::nanoseconds continuousNow();

// Throws CancellationError when the token is cancelled.
inline void checkCancellation(const CancellationToken &token) { token.check(); }

namespace detail {

// A QObject living on the calling thread, used to post resumptions back to it.
QObject *threadContext();
// Runs fn on the shared worker pool.
void startOnWorker(std::function<void()> fn);

// Resumes a suspended coroutine at most once, always by posting to its thread's event loop.
class ResumeOnce {
public:
    ResumeOnce(std::coroutine_handle<> handle, QObject *context) : handle_(handle), context_(context) {}
    void fire() {
        if (fired_.exchange(true))
            return;
        auto handle = handle_;
        QMetaObject::invokeMethod(context_, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

private:
    std::coroutine_handle<> handle_;
    QObject *context_;
    std::atomic<bool> fired_{false};
};

template <typename R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
    template <typename F>
    void run(F &fn) {
        try {
            value.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
    }
    R take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
    template <typename F>
    void run(F &fn) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }
    void take() {
        if (error)
            std::rethrow_exception(error);
    }
};

template <typename R>
struct WorkerAwaiter {
    std::function<R()> fn;
    Outcome<R> outcome;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        QObject *context = threadContext();
        startOnWorker([this, handle, context] {
            outcome.run(fn);
            QMetaObject::invokeMethod(context, [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    R await_resume() { return outcome.take(); }
};

struct TimerAwaiter {
    long long milliseconds;
    CancellationToken token;
    CancellationToken::CallbackId callback = 0;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() { token.remove(callback); }
};

} // namespace detail

// Runs fn() on a worker thread; the awaiting coroutine is suspended meanwhile and resumes on its own
// thread with fn's result, or fn's exception rethrown. The work is not interrupted by cancellation.
template <typename F>
auto onWorker(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    detail::WorkerAwaiter<R> awaiter{std::function<R()>(std::move(fn)), {}};
    co_return co_await awaiter;
}

// Waits until CLOCK_BOOTTIME reaches now + duration; throws CancellationError when the token is
// cancelled before or during the wait.
Task<void> sleepFor(std::chrono::nanoseconds duration, CancellationToken token);

namespace detail {
template <typename T>
Task<void> driveInto(Task<T> task, Outcome<T> *outcome, bool *finished, QEventLoop *loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    *finished = true;
    loop->quit();
}
} // namespace detail

// Drives the task to its end in a nested event loop and returns its result or rethrows its error.
template <typename T>
T syncWait(Task<T> task) {
    QEventLoop loop;
    bool finished = false;
    detail::Outcome<T> outcome;
    auto runner = detail::driveInto<T>(std::move(task), &outcome, &finished, &loop);
    if (!finished)
        loop.exec();
    return outcome.take();
}

// A started coroutine with its own cancellation token. Copies share the same task.
// result() may be awaited by several coroutines (T must be copyable); finished() never throws.
template <typename T = void>
class TaskHandle {
    struct State {
        bool done = false;
        detail::Outcome<T> outcome;
        std::vector<std::coroutine_handle<>> waiters;
        QObject *context = nullptr;
    };

public:
    TaskHandle() = default;

    // Starts body(token) at once (QCoro tasks are eager) on the calling thread.
    template <typename F>
    static TaskHandle start(F body) {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>();
        handle.state_->context = detail::threadContext();
        drive(handle.state_, body(handle.token_));
        return handle;
    }

    bool isValid() const { return state_ != nullptr; }
    bool isFinished() const { return state_ && state_->done; }
    void cancel() const { token_.cancel(); }
    const CancellationToken &token() const { return token_; }

    // Holds a plain pointer so that a temporary awaiter has nothing to destroy (see the coroutine
    // rules above); the handle being awaited keeps the state alive.
    struct Awaiter {
        State *state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    // Awaitable: resumes once the task has ended, whatever its outcome.
    Awaiter finished() const { return Awaiter{state_.get()}; }

    // The task's result, or its error rethrown.
    Task<T> result() const {
        auto state = state_;
        co_await Awaiter{state.get()};
        if (state->outcome.error)
            std::rethrow_exception(state->outcome.error);
        if constexpr (!std::is_void_v<T>) {
            // Copied first: QCoro moves from any non-const lvalue that is co_returned.
            const T value = *state->outcome.value;
            co_return value;
        }
    }

private:
    static Task<void> drive(std::shared_ptr<State> state, Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
            } else {
                state->outcome.value.emplace(co_await task);
            }
        } catch (...) {
            state->outcome.error = std::current_exception();
        }
        state->done = true;
        auto waiters = std::move(state->waiters);
        for (auto waiter : waiters)
            QMetaObject::invokeMethod(state->context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<State> state_;
    CancellationToken token_;
};

} // namespace tavro
