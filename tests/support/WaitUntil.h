#pragma once
// Waiting in tests for what happens on the event loop or in another process.
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace tavro::test {

// Runs this thread's events until `done` holds or `timeout` is up (looking every few
// milliseconds, without spinning); returns `done()`.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(5);
    }
    return true;
}

} // namespace tavro::test
