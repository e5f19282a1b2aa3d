/*
 * Keeps the mark for the disc being read and makes the start of an analysis wait for a private
 * worker thread. beginAnalysis sets the mark, then awaits a barrier block that passes through the
 * worker's queue and posts the coroutine's continuation to an event loop. endAnalysis clears the
 * mark without touching the queue.
 */
#include "model/AudioCDSpeed.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace tavro {

// The guard's own serial queue: one thread, FIFO. On destruction it runs what is queued, then ends.
class AudioCDSpeed::Worker {
public:
    static constexpr const char *label = "tavro.audioCD.speed";

    Worker() {
        thread_ = std::thread([this] { loop(); });
        // Linux allows 15 bytes plus the terminator and rejects longer names, so the thread shows
        // up as "tavro.audioCD.s".
        pthread_setname_np(thread_.native_handle(), QByteArray(label).left(15).constData());
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void submit(std::function<void()> block) {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        ready_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
                // Tests the queue, not stopping_, so blocks still waiting at destruction run
                // before the thread ends.
                if (blocks_.empty())
                    return;
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

namespace {

struct QueueBarrier {
    std::function<void(std::function<void()>)> submit;

    bool await_ready() const noexcept { return false; }
    // The worker only posts the resume; the coroutine itself continues in the context object's
    // thread, never on the worker.
    void await_suspend(std::coroutine_handle<> handle) {
        QObject *context = tavro::detail::threadContext();
        submit([handle, context] { QMetaObject::invokeMethod(context, [handle] { handle.resume(); }, Qt::QueuedConnection); });
    }
    void await_resume() const noexcept {}
};

} // namespace

AudioCDSpeed::AudioCDSpeed(std::shared_ptr<QSettings> defaults, QObject *parent)
    : QObject(parent), defaults_(std::move(defaults)), worker_(std::make_unique<Worker>()) {}

AudioCDSpeed::~AudioCDSpeed() = default;

QString AudioCDSpeed::workerLabel() const { return QString::fromLatin1(Worker::label); }

Task<void> AudioCDSpeed::waitForDrive() {
    Worker *worker = worker_.get();
    // Named first: g++ 12 destroys awaiter temporaries inside co_await twice.
    QueueBarrier barrier{[worker](std::function<void()> block) { worker->submit(std::move(block)); }};
    co_await barrier;
}

Task<void> AudioCDSpeed::beginAnalysis(AudioCDIdentity identity) {
    if (!identity.drive)
        co_return;
    analysisDisc_ = std::move(identity);
    emit analysisDiscChanged();
    co_await waitForDrive();
}

void AudioCDSpeed::endAnalysis(const AudioCDIdentity &identity) {
    // The comparison keeps a late end for one disc from clearing the mark of another.
    if (analysisDisc_ && *analysisDisc_ == identity) {
        analysisDisc_.reset();
        emit analysisDiscChanged();
    }
}

} // namespace tavro
