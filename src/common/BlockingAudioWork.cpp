/*
 * Runs submitted blocks one at a time, in order, on a thread each queue owns, and implements the
 * flag a job polls for cancellation. submit appends under the mutex and wakes loop, which takes
 * the front block. The two shared queues start their threads on first use.
 */
#include "common/BlockingAudioWork.h"

#include <pthread.h>

namespace tavro {

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {
    thread_ = std::thread([this] { loop(); });
    // Set before the constructor returns, so a block submitted later sees it in isCurrent().
    threadId_ = thread_.get_id();
    // Linux allows 15 bytes plus the terminator: "tavro.report-files" becomes "tavro.report-fi".
    const QByteArray name = label_.toUtf8().left(15);
    pthread_setname_np(thread_.native_handle(), name.constData());
}

void SerialQueue::submit(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    ready_.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == threadId_; }

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !blocks_.empty(); });
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        // Runs unlocked, so a block may itself submit; it must not throw, as that would end the
        // process.
        block();
    }
}

namespace BlockingAudioWork {

bool Cancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Cancellation::check() const {
    if (isCancelled())
        throw CancellationError();
}

void Cancellation::set() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

// Created on first use (static initialisation is thread-safe) and deliberately never destroyed.
SerialQueue &disc() {
    static SerialQueue *queue = new SerialQueue(QStringLiteral("tavro.disc-io"));
    return *queue;
}

SerialQueue &reportFiles() {
    static SerialQueue *queue = new SerialQueue(QStringLiteral("tavro.report-files"));
    return *queue;
}

} // namespace BlockingAudioWork
} // namespace tavro
