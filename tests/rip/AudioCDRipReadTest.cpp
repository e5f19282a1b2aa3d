/*
 * Reads a track's source file in chunks, hashing it and copying it when a target is given, and
 * checks the digest, the copy, the progress, the error texts and cancellation. A shared Reports
 * object links test and read: the callback stores each fraction, may put a sleep on the disc
 * queue, then runs the test's hook, which can throw or cancel. syncWait() returns once the task
 * has ended, so the stored fractions are looked at only afterwards. Leaked files are found by
 * counting descriptors in /proc/self/fd.
 */
#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Errors.h"
#include "rip/AudioCDRip.h"

#include "support/AudioFixtures.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unistd.h>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Records every progress report; can hold the disc queue or cancel the read from one.
struct Reports {
    std::vector<double> fractions;
    std::function<void(size_t)> onReport; // called with the report's index, may throw
    // Holds the disc queue this long from the first report on, so that the first chunk ends more
    // than 0.5 s after the file was opened.
    std::chrono::milliseconds holdDiscQueue{0};
};

// The pointer is taken by value: a coroutine keeps its parameters in its own frame, so the shared
// object lives as long as the coroutine does. The fraction is stored before the hook runs, which
// makes size() - 1 the index of the current report.
Task<void> report(std::shared_ptr<Reports> reports, double fraction) {
    reports->fractions.push_back(fraction);
    if (reports->fractions.size() == 1 && reports->holdDiscQueue.count() > 0) {
        // Copied out so that the job on the other thread doesn't touch the shared object. The job
        // is not awaited, so the delay falls on the disc work queued behind it.
        const auto hold = reports->holdDiscQueue;
        BlockingAudioWork::disc().submit([hold] { std::this_thread::sleep_for(hold); });
    }
    if (reports->onReport)
        reports->onReport(reports->fractions.size() - 1);
    co_return;
}

AudioCDRip::ReadProgress progressInto(std::shared_ptr<Reports> reports) {
    // A plain lambda that calls the coroutine. Were it a coroutine itself, its capture would stay
    // in the lambda object and could be gone when the coroutine resumes.
    return [reports](double fraction) { return report(reports, fraction); };
}

LocalTrack trackAt(const QString &path, int number, double duration) {
    LocalTrack track;
    track.url = path;
    track.trackNumber = number;
    track.duration = duration;
    return track;
}

// The prefix on other exceptions keeps their text from passing for a user-facing message in a
// comparison.
QString messageOf(Task<QByteArray> task) {
    try {
        syncWait(std::move(task));
    } catch (const UserFacingError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("other error: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

// Open descriptors of this process that lead to path.
int openDescriptorsOf(const QString &path) {
    int count = 0;
    // The entries are links to the resolved path of each open file, so path must be absolute and
    // free of links to match.
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == path)
            ++count;
    return count;
}

} // namespace

TEST(AudioCDRipRead, CopiesAndHashesTheWholeFile) {
    test::TempDir dir;
    const QByteArray bytes = test::generatedPcm(400'000, 2); // 1.6 MB: three chunks
    const QString source = dir.write(QStringLiteral("1 Audio Track.aiff"), bytes);
    auto reports = std::make_shared<Reports>();
    // 9.07 s fits the data: 400,000 frames at 44,100 a second.
    const QByteArray digest =
        syncWait(AudioCDRip::read(trackAt(source, 1, 9.07), dir.file("source.aiff"), progressInto(reports), CancellationToken()));
    EXPECT_EQ(digest, test::sha256(bytes));
    EXPECT_EQ(test::readFile(dir.file("source.aiff")), bytes);
    ASSERT_FALSE(reports->fractions.empty());
    EXPECT_EQ(reports->fractions.front(), 0.0);
    EXPECT_EQ(openDescriptorsOf(source), 0);
    EXPECT_EQ(openDescriptorsOf(dir.file("source.aiff")), 0);

    // The second pass only hashes.
    EXPECT_EQ(syncWait(AudioCDRip::read(trackAt(source, 1, 9.07), std::nullopt, progressInto(std::make_shared<Reports>()),
                                        CancellationToken())),
              digest);
}

TEST(AudioCDRipRead, EmptyFileGivesTheDigestOfNothingAfterOneReport) {
    test::TempDir dir;
    const QString source = dir.write(QStringLiteral("1 Audio Track.aiff"), QByteArray());
    auto reports = std::make_shared<Reports>();
    EXPECT_EQ(syncWait(AudioCDRip::read(trackAt(source, 1, 0), std::nullopt, progressInto(reports), CancellationToken())),
              test::sha256(QByteArray()));
    EXPECT_EQ(reports->fractions, std::vector<double>({0.0}));
}

TEST(AudioCDRipRead, ProgressIsThrottledAndCapped) {
    test::TempDir dir;
    const QByteArray bytes(3 * AudioCDRip::readChunkBytes, 'x');
    const QString source = dir.write(QStringLiteral("1 Audio Track.aiff"), bytes);
    // The first chunk ends 0.6 s after opening and reports; the rest follow within 0.5 s.
    auto reports = std::make_shared<Reports>();
    reports->holdDiscQueue = 600ms;
    // 1.0 × 44,100 × 4 + 2,352 = 178,752. One chunk is already longer, so the quotient is capped
    // at 1.0 in the very first report after it.
    const double duration = 1.0; // predicts 178,752 bytes: the file is longer than that
    syncWait(AudioCDRip::read(trackAt(source, 1, duration), std::nullopt, progressInto(reports), CancellationToken()));
    ASSERT_GE(reports->fractions.size(), 2u);
    EXPECT_EQ(reports->fractions[0], 0.0);
    EXPECT_EQ(reports->fractions[1], 1.0);
    for (size_t i = 1; i < reports->fractions.size(); ++i) {
        EXPECT_GE(reports->fractions[i], reports->fractions[i - 1]);
        EXPECT_LE(reports->fractions[i], 1.0);
    }

    auto exact = std::make_shared<Reports>();
    exact->holdDiscQueue = 600ms;
    // 60 s predicts 10,586,352 bytes, more than the three chunks hold, so the plain quotient shows
    // without the cap.
    syncWait(AudioCDRip::read(trackAt(source, 1, 60.0), std::nullopt, progressInto(exact), CancellationToken()));
    ASSERT_GE(exact->fractions.size(), 2u);
    EXPECT_DOUBLE_EQ(exact->fractions[1], double(AudioCDRip::readChunkBytes) / (60.0 * 44100 * 4 + 2352));
}

TEST(AudioCDRipRead, FailuresCarryTheTrackNumber) {
    test::TempDir dir;
    auto none = [] { return progressInto(std::make_shared<Reports>()); };
    // The 3 in the message can only come from trackNumber, since the file name holds no digit.
    EXPECT_EQ(messageOf(AudioCDRip::read(trackAt(dir.file("missing.aiff"), 3, 1), std::nullopt, none(), CancellationToken())),
              QStringLiteral("Couldn’t read track 3. No such file or directory."));
    EXPECT_EQ(messageOf(AudioCDRip::read(trackAt(dir.path(), 4, 1), std::nullopt, none(), CancellationToken())),
              QStringLiteral("Couldn’t read track 4. Invalid argument."));

    // An existing copy target: the platform error, the file untouched.
    const QString source = dir.write(QStringLiteral("1 Audio Track.aiff"), QByteArray(1000, 'a'));
    const QString taken = dir.write(QStringLiteral("source.aiff"), "keep");
    try {
        syncWait(AudioCDRip::read(trackAt(source, 1, 1), taken, none(), CancellationToken()));
        ADD_FAILURE();
    } catch (const PosixError &e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(taken), QByteArray("keep"));
    // The source must not stay open when creating the copy fails.
    EXPECT_EQ(openDescriptorsOf(source), 0);

    // The progress callback's error ends the read unchanged.
    auto failing = std::make_shared<Reports>();
    // Thrown from the first report. The text comes back without the "Couldn’t read track" wording,
    // so the callback's error is not wrapped.
    failing->onReport = [](size_t) { throw UserFacingError(QStringLiteral("The destination drive disconnected.")); };
    EXPECT_EQ(messageOf(AudioCDRip::read(trackAt(source, 1, 1), std::nullopt, progressInto(failing), CancellationToken())),
              QStringLiteral("The destination drive disconnected."));
}

TEST(AudioCDRipRead, CancellationBetweenChunksClosesBothFiles) {
    test::TempDir dir;
    const QString source = dir.write(QStringLiteral("1 Audio Track.aiff"), QByteArray(3 * AudioCDRip::readChunkBytes, 'z'));
    const QString copy = dir.file("source.aiff");
    // Copies share one state: cancelling the hook's copy stops the read that was given another.
    CancellationToken token;
    auto reports = std::make_shared<Reports>();
    reports->holdDiscQueue = 600ms;
    // The report after the first chunk cancels; the read stops before the second chunk.
    reports->onReport = [token](size_t index) {
        // Index 0 is the report made on opening. The 600 ms hold carries the first chunk past the
        // throttle, so that index 1 comes right after it.
        if (index == 1)
            token.cancel();
    };
    EXPECT_THROW(syncWait(AudioCDRip::read(trackAt(source, 1, 60), copy, progressInto(reports), token)), CancellationError);
    // The partial copy stays on disk with exactly one chunk; removing it is left to the caller.
    EXPECT_EQ(QFileInfo(copy).size(), AudioCDRip::readChunkBytes);
    EXPECT_EQ(openDescriptorsOf(source), 0);
    EXPECT_EQ(openDescriptorsOf(copy), 0);

    // Cancelled before it starts: nothing is opened or created.
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(syncWait(AudioCDRip::read(trackAt(source, 1, 60), dir.file("never.aiff"),
                                           progressInto(std::make_shared<Reports>()), cancelled)),
                 CancellationError);
    EXPECT_FALSE(QFile::exists(dir.file("never.aiff")));
}
