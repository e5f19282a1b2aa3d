/*
 * Pins down how the disc under analysis is marked: beginning an analysis sets the single mark,
 * ending it lifts the mark only for an equal identity, and each change is signalled. The tasks
 * start running on the call itself, so the tests can look at the mark before waiting on anything.
 * Waiting then covers the worker queue, which lets callers go on in the order they came.
 */
#include "model/AudioCDSpeed.h"

#include "support/TempDir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavro;

namespace {

AudioCDIdentity withDrive(quint64 medium = 1, const char *volume = "/media/CD") {
    return AudioCDIdentity{QString::fromLatin1(volume), QByteArray(32, 'a'),
                           AudioCDDrive{AudioCDDrive::Profile::zenDriveU9M, QStringLiteral("sr0"), medium}};
}

std::shared_ptr<QSettings> settings(const test::TempDir &dir) {
    return std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
}

// The number is pushed only once the wait is over, so the vector records the order in which
// callers resume. Both pointers must outlive the task.
Task<void> hold(AudioCDSpeed *speed, quint64 medium, std::vector<int> *finished) {
    co_await speed->beginAnalysis(withDrive(medium));
    finished->push_back(int(medium));
}

} // namespace

TEST(AudioCDSpeed, HoldsOnlyDiscsWithADrive) {
    test::TempDir dir;
    AudioCDSpeed speed(settings(dir));
    EXPECT_EQ(speed.workerLabel(), QStringLiteral("tavro.audioCD.speed"));
    QSignalSpy changes(&speed, &AudioCDSpeed::analysisDiscChanged);

    // Without a drive: returns without suspending and marks nothing.
    AudioCDIdentity plain = withDrive();
    plain.drive.reset();
    auto immediate = speed.beginAnalysis(plain);
    EXPECT_TRUE(immediate.isReady());
    EXPECT_FALSE(speed.analysisDisc().has_value());
    speed.endAnalysis(plain);
    EXPECT_EQ(changes.count(), 0);

    // With a drive: marked at once, returns after the worker queue ran its block.
    auto held = speed.beginAnalysis(withDrive());
    EXPECT_EQ(speed.analysisDisc(), withDrive());
    syncWait(std::move(held));
    EXPECT_EQ(speed.analysisDisc(), withDrive());

    // Another identity leaves the mark; the same one lifts it.
    speed.endAnalysis(withDrive(2));
    speed.endAnalysis(withDrive(1, "/media/CD 1"));
    AudioCDIdentity otherDigest = withDrive();
    otherDigest.tableOfContents = QByteArray(32, 'b');
    speed.endAnalysis(otherDigest);
    EXPECT_EQ(speed.analysisDisc(), withDrive());
    speed.endAnalysis(withDrive());
    EXPECT_FALSE(speed.analysisDisc().has_value());
    // One change for setting the mark and one for lifting it; the three calls with another
    // identity emit nothing.
    EXPECT_EQ(changes.count(), 2);
}

TEST(AudioCDSpeed, LaterBeginReplacesTheMarkAndWaitsInOrder) {
    test::TempDir dir;
    AudioCDSpeed speed(settings(dir));
    std::vector<int> finished;
    auto a = hold(&speed, 1, &finished);
    auto b = hold(&speed, 2, &finished);
    // Neither task has been waited for yet, so the second mark is already in place while both are
    // pending.
    EXPECT_EQ(speed.analysisDisc(), withDrive(2));
    syncWait(std::move(a));
    syncWait(std::move(b));
    EXPECT_EQ(finished, (std::vector<int>{1, 2}));
    EXPECT_TRUE(speed.defaults() != nullptr);
}
