// tavro-cddafs on a real FUSE mount, backed by simulated drives.
#include "cddafs/CDDAFileSystem.h"
#include "cddafs/CDDAVolume.h"

#include "common/Digest.h"
#include "common/SafeFile.h"
#include "model/InspectorDiscSource.h"
#include "platform/CDDAProgram.h"
#include "platform/MountTable.h"
#include "rip/AiffReader.h"
#include "support/CDDAMount.h"
#include "support/SimulatedDisc.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace tavro;
using Disc = SimulatedCDDrive::Disc;

namespace {

#define SKIP_WITHOUT_FUSE()                                                                                           \
    do {                                                                                                              \
        QString why;                                                                                                  \
        if (!test::fuseAvailable(&why))                                                                               \
            GTEST_SKIP() << why.toStdString();                                                                        \
    } while (0)

struct ProgramRun {
    int exitCode = -1;
    QString error;
};

// Runs tavro-cddafs to its end (it goes into the background once mounted).
ProgramRun runProgram(const QStringList &arguments) {
    QProcess process;
    process.start(test::cddafsProgram(), arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Disc: two audio tracks (the second pre-emphasized) after a hidden 33-sector pregap, and a data
// session: an Enhanced CD.
Disc enhancedDisc() {
    Disc disc = Disc::withTracks({1200, 1900}, 33, 11);
    disc.tracks[1].preEmphasis = true;
    return test::withDataSession(std::move(disc), 2000);
}

QByteArray readTrack(const QString &path, qint64 *frames) {
    AiffReader reader(path);
    EXPECT_EQ(reader.format().channels, 2);
    EXPECT_EQ(reader.format().sampleRate, 44100.0);
    EXPECT_TRUE(reader.format().isCDAudio16());
    *frames = reader.format().frames;
    QByteArray pcm;
    std::vector<std::int16_t> buffer(2 * 4096);
    for (qint64 got; (got = reader.read(buffer.data(), 4096)) > 0;)
        pcm.append(reinterpret_cast<const char *>(buffer.data()), got * 4);
    return pcm;
}

// tavro-cddafs serving in a thread of this process (so the test can change the drive under it).
class ServingThread {
public:
    ServingThread(QString device, QString mountPoint,
                  std::chrono::milliseconds mediumCheckInterval = CDDAFileSystem::Options().mediumCheckInterval,
                  std::chrono::milliseconds readyWait = CDTransport::defaultReadyWait)
        : mountPoint_(mountPoint) {
        CDDAFileSystem::Options options;
        options.device = std::move(device);
        options.mountPoint = std::move(mountPoint);
        options.mediumCheckInterval = mediumCheckInterval;
        options.readyWait = readyWait;
        options.mounted = [this] { mounted_ = true; };
        thread_ = std::thread([this, options] {
            std::string error;
            code_ = CDDAFileSystem::serve(options, error);
            finished_ = true;
        });
    }
    ~ServingThread() {
        // The session ends once its folder is gone.
        if (!finished_ && mounted_)
            ::umount2(QFile::encodeName(mountPoint_).constData(), MNT_DETACH);
        thread_.join();
    }
    bool mounted() const { return mounted_; }
    bool finished() const { return finished_; }

private:
    QString mountPoint_;
    std::atomic<bool> mounted_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> code_{-1};
    std::thread thread_;
};

} // namespace

TEST(CDDAFileSystem, MountsADiscAsAFolderOfTrackFiles) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const Disc disc = enhancedDisc();
    const QString device = drives.add(disc);
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);

    const ProgramRun run = runProgram({device, volume});
    ASSERT_EQ(run.exitCode, CDDAProgram::mounted) << run.error.toStdString();

    const auto mount = platform::MountTable::holding(platform::MountTable::read(), volume);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountPoint, volume);
    EXPECT_EQ(mount->fsType, QStringLiteral("fuse.cddafs"));
    EXPECT_EQ(mount->source, device);
    EXPECT_TRUE(mount->options.split(QLatin1Char(',')).contains(QStringLiteral("ro")));
    EXPECT_TRUE(InspectorDiscSource::isAudioCDVolume(volume));

    const QByteArray plist = CDDAVolume::tableOfContentsPlist(disc.tableOfContents());
    const InspectorDiscSource source = InspectorDiscSource::load(volume);
    EXPECT_EQ(source.title, QStringLiteral("Audio CD"));
    EXPECT_EQ(source.digest, Digest::sha256(plist));
    EXPECT_EQ(source.musicBrainzID, InspectorDiscSource::TableOfContents::decode(plist).musicBrainzID());
    EXPECT_TRUE(source.musicBrainzID.has_value());
    EXPECT_TRUE(source.allAudioTracksAvailable);
    EXPECT_EQ(source.preEmphasizedTracks, (std::set<qint64>{2}));
    ASSERT_EQ(source.tracks.size(), 2u);
    for (const auto &track : source.tracks) {
        SCOPED_TRACE(track.number);
        EXPECT_EQ(track.url, volume + QStringLiteral("/%1 Audio Track.aiff").arg(track.number));
        EXPECT_EQ(track.title, QStringLiteral("Track %1").arg(track.number));
        qint64 frames = 0;
        const QByteArray pcm = readTrack(track.url, &frames);
        EXPECT_EQ(frames, disc.trackSectors(track.number).count() * 588);
        EXPECT_EQ(double(frames) / 44100.0, track.duration);
        EXPECT_TRUE(pcm == test::trackPCM(disc, track.number)); // frame t·588 is sector start + t
    }
    EXPECT_EQ(QDir(volume).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral(".TOC.plist"), QStringLiteral("1 Audio Track.aiff"), QStringLiteral("2 Audio Track.aiff")}));

    // Read-only.
    EXPECT_EQ(::open(QFile::encodeName(source.tracks[0].url).constData(), O_WRONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open(QFile::encodeName(volume + QStringLiteral("/new")).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EROFS);

    EXPECT_EQ(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), volume}), 0);
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

// Tests running side by side list every audio-CD folder they see, and a folder that is open cannot
// be unmounted: what a test mounts stays in mounts of its own (when it may have them).
TEST(CDDAFileSystem, TestsMountOutOfSightOfOtherProcesses) {
    SKIP_WITHOUT_FUSE();
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root has mounts of its own";
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);
    ASSERT_EQ(runProgram({drives.add(Disc::withTracks({600})), volume}).exitCode, CDDAProgram::mounted);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    QFile parents(QStringLiteral("/proc/%1/mountinfo").arg(::getppid()));
    ASSERT_TRUE(parents.open(QIODevice::ReadOnly));
    for (const auto &mount : platform::MountTable::parse(parents.readAll()))
        EXPECT_FALSE(mount.mountPoint.startsWith(dir.path())) << mount.mountPoint.toStdString();
}

TEST(CDDAFileSystem, TheSameDiscGivesTheSameTableOfContentsBytes) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const Disc disc = enhancedDisc();
    Disc other = disc;
    other.tracks[0].sectors += 1;
    const QStringList devices = {drives.add(disc), drives.add(disc), drives.add(other)};
    QList<QByteArray> bytes;
    for (int i = 0; i < devices.size(); ++i) {
        const QString volume = dir.file(QStringLiteral("cd%1").arg(i));
        QDir().mkpath(volume);
        const ProgramRun run = runProgram({devices[i], volume});
        ASSERT_EQ(run.exitCode, CDDAProgram::mounted) << run.error.toStdString();
        bytes.push_back(InspectorDiscSource::readTableOfContents(volume));
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_NE(bytes[0], bytes[2]);
}

TEST(CDDAFileSystem, ExplainsWhyItMountsNothing) {
    test::TempDir dir;
    test::SimulatedDrives drives;
    Disc dataOnly = Disc::withTracks({3000});
    dataOnly.tracks[0].data = true;
    const QString dataDevice = drives.add(dataOnly);
    const QString folder = dir.file(QStringLiteral("mnt"));
    QDir().mkpath(folder);
    // A drive number that is neither simulated here nor a real drive.
    const QString missing = QStringLiteral("/dev/sr%1").arg(qint64(::getpid()) * 100 + 1000000099);

    struct Case {
        QStringList arguments;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{dataDevice, folder}, CDDAProgram::notAudio},
        {{missing, folder}, CDDAProgram::noDisc},
        {{QStringLiteral("/dev/null"), folder}, CDDAProgram::failed},   // never an ordinary file
        {{QStringLiteral("/dev/sr0x"), folder}, CDDAProgram::failed},
        {{dataDevice, dir.file(QStringLiteral("missing"))}, CDDAProgram::failed},
        {{dataDevice}, CDDAProgram::failed},
        {{QStringLiteral("-x"), dataDevice, folder}, CDDAProgram::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const ProgramRun run = runProgram(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.error.startsWith(QStringLiteral("tavro-cddafs: ")) || run.error.startsWith(QStringLiteral("usage: ")))
            << run.error.toStdString();
        EXPECT_EQ(run.error.count(QLatin1Char('\n')), 1);
    }
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

TEST(CDDAFileSystem, ServesNoOtherDiscAndUnmountsWhenTheDiscLeaves) {
    SKIP_WITHOUT_FUSE();
    struct Case {
        const char *name;
        std::function<void(SimulatedCDDrive &)> change;
    };
    const std::vector<Case> cases = {
        {"removed", [](SimulatedCDDrive &drive) { drive.remove(); }},
        // The same pressing would be served on: after a change the kernel saw, as after a reset
        // it saw, a disc is known by its table of contents.
        {"replaced by another disc", [](SimulatedCDDrive &drive) { drive.insert(Disc::withTracks({800, 950}, 0, 6)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::MountCleanup cleanup(dir.path());
        test::SimulatedDrives drives;
        const Disc disc = Disc::withTracks({800, 900}, 0, 5);
        const QString device = drives.add(disc);
        const QString volume = dir.file(QStringLiteral("Audio CD"));
        QDir().mkpath(volume);
        {
            ServingThread serving(device, volume);
            ASSERT_TRUE(test::waitUntil([&] { return serving.mounted() || serving.finished(); }));
            ASSERT_TRUE(serving.mounted());
            ASSERT_TRUE(test::waitUntil([&] { return !test::cddaMountsBelow(dir.path()).isEmpty(); }));

            const QString track = volume + QStringLiteral("/2 Audio Track.aiff");
            const int fd = ::open(QFile::encodeName(track).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            QByteArray buffer(3 * 2352, '\0');
            EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 54), buffer.size());
            c.change(*drives.drive(device));
            errno = 0;
            EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 54), -1);
            EXPECT_EQ(errno, ENODEV);
            ::close(fd);

            EXPECT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }));
            EXPECT_TRUE(test::waitUntil([&] { return serving.finished(); }));
        }
    }
}

// A drive that answers a read with "medium may have changed" before the kernel has noticed
// anything: the same disc is read on, another disc is not served under the old files.
TEST(CDDAFileSystem, LooksAtTheDiscAgainWhenTheDriveSaysItMayHaveChanged) {
    SKIP_WITHOUT_FUSE();
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        std::function<void(SimulatedCDDrive &)> change;
        bool served;
    };
    const Disc disc = Disc::withTracks({800, 900}, 0, 5);
    const std::vector<Case> cases = {
        {"the same disc", [](SimulatedCDDrive &drive) { drive.raiseUnitAttention(0x28); }, true},
        {"a reset", [](SimulatedCDDrive &drive) { drive.raiseUnitAttention(0x29); }, true},
        {"another disc", [](SimulatedCDDrive &drive) { drive.swapUnnoticed(Disc::withTracks({800, 950}, 0, 6)); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::MountCleanup cleanup(dir.path());
        test::SimulatedDrives drives;
        SimulatedCDDrive::Settings settings;
        settings.commands.sgio = true;
        const QString device = drives.add(disc, settings);
        const QString volume = dir.file(QStringLiteral("Audio CD"));
        QDir().mkpath(volume);
        ServingThread serving(device, volume, 50ms);
        ASSERT_TRUE(test::waitUntil([&] { return serving.mounted() || serving.finished(); }));
        ASSERT_TRUE(serving.mounted());
        ASSERT_TRUE(test::waitUntil([&] { return !test::cddaMountsBelow(dir.path()).isEmpty(); }));

        const QString track = volume + QStringLiteral("/1 Audio Track.aiff");
        FileDescriptor fd(::open(QFile::encodeName(track).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.isValid());
        QByteArray before(3 * 2352, '\0'), after(3 * 2352, '\0');
        ASSERT_EQ(::pread(fd.get(), before.data(), before.size(), 54), before.size());
        c.change(*drives.drive(device));
        if (c.served) {
            EXPECT_EQ(::pread(fd.get(), after.data(), after.size(), 54), after.size());
            EXPECT_EQ(after, before);
            EXPECT_FALSE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }, 300ms));
        } else {
            for (int attempt = 0; attempt < 2; ++attempt) {
                errno = 0;
                EXPECT_EQ(::pread(fd.get(), after.data(), after.size(), 54), -1) << attempt;
                EXPECT_EQ(errno, ENODEV) << attempt;
            }
            fd.reset();
            EXPECT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }));
            EXPECT_TRUE(test::waitUntil([&] { return serving.finished(); }));
        }
    }
}

// The kernel's status check takes a pending unit attention for itself (a swap, a reset), so the
// reads and the watch over the disc send none: the disk sequence number in sysfs costs no command.
// A reset another program's status check met raises it with the same disc in, which is read on.
TEST(CDDAFileSystem, ReadsAndWatchesTheDiscWithoutStatusChecks) {
    SKIP_WITHOUT_FUSE();
    using namespace std::chrono_literals;
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings settings;
    settings.commands.sgio = true;
    const QString device = drives.add(Disc::withTracks({800, 900}, 0, 5), settings);
    const auto drive = drives.drive(device);
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);
    ServingThread serving(device, volume, 20ms);
    ASSERT_TRUE(test::waitUntil([&] { return serving.mounted() || serving.finished(); }));
    ASSERT_TRUE(serving.mounted());
    ASSERT_TRUE(test::waitUntil([&] { return !test::cddaMountsBelow(dir.path()).isEmpty(); }));

    const QString track = volume + QStringLiteral("/1 Audio Track.aiff");
    FileDescriptor fd(::open(QFile::encodeName(track).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    const int checks = drive->statusChecks();
    QByteArray before(200 * 2352, '\0'), after(200 * 2352, '\0');
    ASSERT_EQ(::pread(fd.get(), before.data(), before.size(), 54), before.size());
    std::this_thread::sleep_for(200ms); // the watch looks at the disc meanwhile
    EXPECT_EQ(drive->statusChecks(), checks);

    const quint64 medium = drive->settings().mediumID;
    drive->raiseUnitAttention(0x29);
    drive->raiseUnitAttention(0x28);
    drive->statusCheck(); // takes them and marks the drive changed
    drive->statusCheck(); // after the kernel's media poll: the identity is raised
    ASSERT_GT(drive->settings().mediumID, medium);
    EXPECT_EQ(::pread(fd.get(), after.data(), after.size(), 54), after.size());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }, 300ms));
}

// A drive that stops being ready (a disc spinning down and failing to come back) is waited for
// before a read is refused. Reads that queued for the drive meanwhile take that answer rather than
// each waiting in turn.
TEST(CDDAFileSystem, ReadsQueuedBehindAWaitForTheDriveShareItsAnswer) {
    SKIP_WITHOUT_FUSE();
    using namespace std::chrono_literals;
    constexpr auto wait = 400ms;
    constexpr int readers = 5;
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings settings;
    settings.commands.sgio = true;
    const QString device = drives.add(Disc::withTracks({800, 900}, 0, 5), settings);
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);
    ServingThread serving(device, volume, 1h, wait);
    ASSERT_TRUE(test::waitUntil([&] { return serving.mounted() || serving.finished(); }));
    ASSERT_TRUE(serving.mounted());

    std::vector<FileDescriptor> files;
    for (int i = 0; i < readers; ++i) {
        files.emplace_back(::open(QFile::encodeName(volume + QStringLiteral("/1 Audio Track.aiff")).constData(),
                                  O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(files.back().isValid());
    }
    drives.drive(device)->becomeReadyAfter(1 << 30);
    std::atomic<int> refused{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (const FileDescriptor &file : files)
        threads.emplace_back([&refused, fd = file.get()] {
            char buffer[2352];
            errno = 0;
            if (::pread(fd, buffer, sizeof buffer, 54) == -1 && errno == ENODEV)
                ++refused;
        });
    for (std::thread &thread : threads)
        thread.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused, readers);
    EXPECT_GE(elapsed, wait);
    // One wait each would take readers × wait.
    EXPECT_LT(elapsed, (readers - 2) * wait) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// A folder detached by someone else (the mounter) while a track file is still open keeps its
// session alive; when the disc leaves, that session must not unmount whatever is mounted at the
// same path by then (the next disc).
TEST(CDDAFileSystem, ADetachedSessionLeavesTheNextMountAtItsFolderAlone) {
    SKIP_WITHOUT_FUSE();
    using namespace std::chrono_literals;
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString first = drives.add(Disc::withTracks({800}, 0, 21));
    const QString second = drives.add(Disc::withTracks({900}, 0, 22));
    const QString volume = dir.file(QStringLiteral("Audio CD"));
    QDir().mkpath(volume);

    ServingThread old(first, volume, 20ms);
    ASSERT_TRUE(test::waitUntil([&] { return old.mounted() || old.finished(); }));
    ASSERT_TRUE(old.mounted());
    // Closed before `old` ends: the old session lasts as long as the file is open.
    FileDescriptor file(::open(QFile::encodeName(volume + QStringLiteral("/1 Audio Track.aiff")).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.isValid());
    ASSERT_EQ(::umount2(QFile::encodeName(volume).constData(), MNT_DETACH), 0);
    drives.drive(first)->remove();
    {
        ServingThread next(second, volume);
        ASSERT_TRUE(test::waitUntil([&] { return next.mounted() || next.finished(); }));
        ASSERT_TRUE(next.mounted());
        ASSERT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()) == QStringList{volume}; }));
        // The old session looks at its drive every 20 ms; give it many looks.
        EXPECT_FALSE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }, 1s));
        EXPECT_FALSE(old.finished());
        file.reset();
        EXPECT_TRUE(test::waitUntil([&] { return old.finished(); }));
        EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    }
    EXPECT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }));
}
