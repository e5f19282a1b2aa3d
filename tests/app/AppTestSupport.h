#pragma once
// Helpers of the application-shell tests: a rip library on temporary files that needs no drive.
#include "library/RipLibrary.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

#include <functional>
#include <memory>

namespace tavro::test {

inline std::shared_ptr<QSettings> temporaryDefaults(const TempDir &dir) {
    return std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
}

inline std::unique_ptr<RipLibrary> temporaryLibrary(const TempDir &dir) {
    return std::make_unique<RipLibrary>(temporaryDefaults(dir), dir.file(QStringLiteral("data")));
}

// Runs the event loop until `done` holds or the time is up; returns `done()`.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

inline AudioCDRip::Progress progressIn(AudioCDRip::Progress::Phase phase) {
    AudioCDRip::Progress progress;
    progress.phase = phase;
    progress.track = 1;
    progress.index = 0;
    progress.count = 2;
    return progress;
}

} // namespace tavro::test
