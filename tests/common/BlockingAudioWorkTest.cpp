/*
 * Checks how blocking jobs run on the named serial queues: their order, their results and errors,
 * and what a cancel does before, during and after the wait for a turn. Tests that need a job to
 * stay queued first hold the disc queue with a Gate, submit behind it, then release it. The queues
 * are shared by all tests here, so a held queue must be released before anything on it is awaited.
 * Jobs are submitted when run is called, not when its task is awaited, and several tests depend on
 * that.
 */
#include "common/BlockingAudioWork.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Occupies a queue until released, so later jobs are known to wait behind it.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> entered{false};
    // Returns only once the blocking job is running, so whatever is submitted to this queue
    // afterwards has to wait behind it.
    void block(SerialQueue &queue) {
        // The job holds its own copy of the shared future, because it may still be waking from the
        // wait when the Gate is destroyed. The raw pointer to entered is enough, as it is last
        // used before block returns.
        auto f = opened;
        auto *entered_ = &entered;
        queue.submit([f, entered_] {
            entered_->store(true);
            f.wait();
        });
        while (!entered.load())
            std::this_thread::sleep_for(1ms);
    }
    // May be called once per Gate: a promise throws when its value is set a second time.
    void release() { open.set_value(); }
};

Task<int> runValue(SerialQueue *queue, CancellationToken token, std::atomic<int> *calls, int value, bool *resumed = nullptr) {
    // Its destructor sets the flag when the coroutine body is left, whether by a value or by an
    // exception, so a test can see that the wait is over without awaiting the task.
    struct Mark {
        bool *flag;
        ~Mark() {
            if (flag)
                *flag = true;
        }
    } mark{resumed};
    auto job = [calls, value](BlockingAudioWork::Cancellation &) {
        calls->fetch_add(1);
        return value;
    };
    co_return co_await BlockingAudioWork::run(*queue, token, job);
}

} // namespace

TEST(BlockingAudioWork, QueuesAreSerialAndNamed) {
    EXPECT_EQ(BlockingAudioWork::disc().label(), QStringLiteral("tavro.disc-io"));
    EXPECT_EQ(BlockingAudioWork::reportFiles().label(), QStringLiteral("tavro.report-files"));
    EXPECT_EQ(&BlockingAudioWork::disc(), &BlockingAudioWork::disc());
    EXPECT_NE(&BlockingAudioWork::disc(), &BlockingAudioWork::reportFiles());
}

TEST(BlockingAudioWork, ReturnsResultAndRunsOffTheCallingThread) {
    auto caller = std::this_thread::get_id();
    std::thread::id jobThread;
    int result = syncWait(BlockingAudioWork::run(BlockingAudioWork::disc(), CancellationToken(), [&](BlockingAudioWork::Cancellation &) {
        jobThread = std::this_thread::get_id();
        return 42;
    }));
    EXPECT_EQ(result, 42);
    EXPECT_NE(jobThread, caller);
}

TEST(BlockingAudioWork, RethrowsTheJobsOwnError) {
    CancellationToken token;
    EXPECT_THROW(syncWait(BlockingAudioWork::run(BlockingAudioWork::disc(), token,
                                                [](BlockingAudioWork::Cancellation &) -> int { throw PosixError(EIO); })),
                 PosixError);
    // The handler was removed: cancelling afterwards has nothing left to reach.
    token.cancel();
}

TEST(BlockingAudioWork, AlreadyCancelledNeverRunsButWaitsForItsTurn) {
    Gate gate;
    gate.block(BlockingAudioWork::disc());
    CancellationToken token;
    token.cancel();
    std::atomic<int> calls{0};
    bool resumed = false;
    auto task = runValue(&BlockingAudioWork::disc(), token, &calls, 1, &resumed);
    bool resumedEarly = false;
    // Fires while syncWait is waiting below. The flag is sampled before the gate opens, so it
    // would be true if the cancelled task had ended without waiting for its turn.
    QTimer::singleShot(100, [&] {
        resumedEarly = resumed;
        gate.release();
    });
    EXPECT_THROW(syncWait(std::move(task)), CancellationError);
    EXPECT_FALSE(resumedEarly);
    EXPECT_EQ(calls.load(), 0);
}

TEST(BlockingAudioWork, CancelledWhileQueuedNeverRuns) {
    Gate gate;
    gate.block(BlockingAudioWork::disc());
    CancellationToken token;
    std::atomic<int> calls{0};
    auto task = runValue(&BlockingAudioWork::disc(), token, &calls, 1);
    // The job is still behind the gate here, so the cancel reaches it before it can start, and
    // calls stays at 0.
    token.cancel();
    gate.release();
    EXPECT_THROW(syncWait(std::move(task)), CancellationError);
    EXPECT_EQ(calls.load(), 0);
}

TEST(BlockingAudioWork, RunningJobIsNotInterruptedAndReturnsItsResult) {
    CancellationToken token;
    std::atomic<bool> started{false};
    auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, [&](BlockingAudioWork::Cancellation &) {
        started = true;
        std::this_thread::sleep_for(100ms);
        return 7;
    });
    // Waits until the job is under way, so that the cancel hits a running job and not a queued
    // one. This job never polls its Cancellation, and therefore still delivers 7.
    while (!started)
        std::this_thread::sleep_for(1ms);
    token.cancel();
    EXPECT_EQ(syncWait(std::move(task)), 7);
}

TEST(BlockingAudioWork, PollingJobStopsAtFirstPollAfterCancel) {
    CancellationToken token;
    std::atomic<int> polls{0};
    std::atomic<bool> started{false};
    auto task = BlockingAudioWork::run(BlockingAudioWork::disc(), token, [&](BlockingAudioWork::Cancellation &c) {
        started = true;
        for (;;) {
            // The only way out of the loop: after the cancel, this throws CancellationError
            // through the job to the awaiting caller.
            c.check();
            polls++;
            std::this_thread::sleep_for(2ms);
        }
        // Never reached; it gives the lambda its int result type.
        return 0;
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    // Leaves time for some polls of about 2 ms each, so that the count shows the job got past
    // check before the cancel.
    std::this_thread::sleep_for(20ms);
    token.cancel();
    EXPECT_THROW(syncWait(std::move(task)), CancellationError);
    EXPECT_GT(polls.load(), 0);
}

TEST(BlockingAudioWork, CancellationFlagThrowsEveryPollAndNeverResets) {
    BlockingAudioWork::Cancellation c;
    EXPECT_NO_THROW(c.check());
    c.set();
    EXPECT_THROW(c.check(), CancellationError);
    // The callable made by poller reports the same flag, and the earlier throw has not cleared it.
    EXPECT_THROW(c.poller()(), CancellationError);
    EXPECT_TRUE(c.isCancelled());
}

TEST(BlockingAudioWork, JobsRunInSubmissionOrderAndQueuesAreIndependent) {
    Gate gate;
    gate.block(BlockingAudioWork::disc());
    std::vector<int> order;
    std::mutex m;
    auto job = [&](int n) {
        return BlockingAudioWork::run(BlockingAudioWork::disc(), CancellationToken(), [&, n](BlockingAudioWork::Cancellation &) {
            std::lock_guard lock(m);
            order.push_back(n);
        });
    };
    // All three are queued behind the gate before any is awaited, so the order recorded comes from
    // submission and not from the awaits below.
    auto a = job(1), b = job(2), c = job(3);
    // The report-files queue is free while the disc queue is held.
    int other = syncWait(BlockingAudioWork::run(BlockingAudioWork::reportFiles(), CancellationToken(),
                                               [](BlockingAudioWork::Cancellation &) { return 5; }));
    EXPECT_EQ(other, 5);
    gate.release();
    syncWait(std::move(a));
    syncWait(std::move(b));
    syncWait(std::move(c));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
