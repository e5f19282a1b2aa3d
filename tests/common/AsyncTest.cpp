/*
 * Checks the coroutine helpers for cancellation, worker jobs, sleeping and shared handles. Each
 * test drives its coroutines to the end with syncWait on its own thread, which must keep serving
 * that thread's Qt events meanwhile, since one test cancels from a QTimer. A cancelled wait
 * surfaces as CancellationError out of syncWait.
 */
#include "common/Async.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

TEST(CancellationToken, CancelOnceRunsCallbacksAndLateRegistrationRunsAtOnce) {
    CancellationToken token;
    int calls = 0;
    auto id = token.onCancel([&] { ++calls; });
    int removed = 0;
    auto id2 = token.onCancel([&] { ++removed; });
    // Removed before the cancel, so its counter must stay at 0 while the other callback still
    // runs.
    token.remove(id2);
    EXPECT_NO_THROW(token.check());
    token.cancel();
    // The second cancel must do nothing: calls stays at 1.
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_THROW(token.check(), CancellationError);
    int late = 0;
    token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    (void)id;
}

TEST(Async, OnWorkerRunsOffThreadAndResumesOnCaller) {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // The closure is a named local because a coroutine lambda reaches its captures through the
    // closure object, which must outlive the suspended coroutine.
    auto body = [&]() -> Task<int> {
        auto job = [&] {
            worker = std::this_thread::get_id();
            return 3;
        };
        int v = co_await onWorker(job);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return v * 2;
    };
    EXPECT_EQ(syncWait(body()), 6);
    EXPECT_NE(worker, caller);
    EXPECT_THROW(syncWait(onWorker([]() -> int { throw UserFacingError(QStringLiteral("Bad.")); })), UserFacingError);
}

TEST(Async, SleepWaitsOnTheContinuousClockAndCancels) {
    auto start = continuousNow();
    syncWait(sleepFor(50ms, CancellationToken()));
    EXPECT_GE(continuousNow() - start, 50ms);

    CancellationToken token;
    // Cancels about 20 ms into a 10 s sleep; the 5 s bound below tells an early wake-up from a
    // sleep that ran its course.
    QTimer::singleShot(20, [token] { token.cancel(); });
    start = continuousNow();
    EXPECT_THROW(syncWait(sleepFor(10s, token)), CancellationError);
    EXPECT_LT(continuousNow() - start, 5s);
}

namespace {
Task<int> slowValue(CancellationToken token) {
    co_await sleepFor(30ms, token);
    co_return 9;
}
Task<int> awaitHandle(TaskHandle<int> handle) { co_return co_await handle.result(); }
} // namespace

TEST(Async, TaskHandleCanBeAwaitedByManyAndCancelled) {
    auto handle = TaskHandle<int>::start(slowValue);
    auto first = awaitHandle(handle);
    auto second = awaitHandle(handle);
    EXPECT_EQ(syncWait(std::move(first)), 9);
    EXPECT_EQ(syncWait(std::move(second)), 9);
    EXPECT_TRUE(handle.isFinished());

    auto cancelled = TaskHandle<int>::start(slowValue);
    cancelled.cancel();
    EXPECT_THROW(syncWait(awaitHandle(cancelled)), CancellationError);
}

namespace {
Task<QString> slowText(CancellationToken token) {
    co_await sleepFor(10ms, token);
    co_return QStringLiteral("shared result");
}
Task<QString> awaitText(TaskHandle<QString> handle) { co_return co_await handle.result(); }
} // namespace

TEST(Async, TaskHandleResultIsNotMovedAwayByTheFirstAwaiter) {
    // A text shows what the int test cannot: a moved-from QString would no longer equal the text
    // on the second await, while a moved-from int keeps its value.
    auto handle = TaskHandle<QString>::start(slowText);
    EXPECT_EQ(syncWait(awaitText(handle)), QStringLiteral("shared result"));
    EXPECT_EQ(syncWait(awaitText(handle)), QStringLiteral("shared result"));
}
