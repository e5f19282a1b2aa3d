// The mounter on real FUSE mounts of simulated drives (tavro-cddafs runs as a child process).
#include "platform/AudioCDMounter.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "model/InspectorDiscSource.h"
#include "platform/LinuxSystem.h"
#include "support/CDDAMount.h"
#include "support/FakeDiskService.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using platform::AudioCDMounter;
using Disc = SimulatedCDDrive::Disc;

namespace {

#define SKIP_WITHOUT_FUSE()                                                                                           \
    do {                                                                                                              \
        QString why;                                                                                                  \
        if (!test::fuseAvailable(&why))                                                                               \
            GTEST_SKIP() << why.toStdString();                                                                        \
    } while (0)

AudioCDMounter::Settings settingsFor(const test::TempDir &dir, const test::SimulatedDrives &drives) {
    AudioCDMounter::Settings settings;
    settings.program = test::cddafsProgram();
    settings.root = dir.file(QStringLiteral("run"));
    const QStringList devices = drives.devices();
    settings.drives = [devices] { return devices; };
    settings.kernelEvents = false;
    settings.mountTimeout = std::chrono::seconds(20);
    return settings;
}

// The names of our mounted discs, as the model lists them.
QStringList mountedTitles(const QString &root) {
    QStringList titles;
    for (const auto &source : InspectorDiscSource::mounted())
        if (source.volume.startsWith(root + QLatin1Char('/')))
            titles << source.title;
    return titles;
}

// XDG_RUNTIME_DIR pointed at a private folder (where the default mount folder lies) for the
// object's lifetime.
class PrivateRuntimeFolder {
public:
    explicit PrivateRuntimeFolder(QString path) : path_(std::move(path)), saved_(qgetenv("XDG_RUNTIME_DIR")) {
        QDir().mkpath(path_);
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path_));
    }
    ~PrivateRuntimeFolder() { saved_.isEmpty() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", saved_); }
    PrivateRuntimeFolder(const PrivateRuntimeFolder &) = delete;
    PrivateRuntimeFolder &operator=(const PrivateRuntimeFolder &) = delete;
    const QString &path() const { return path_; }

private:
    QString path_;
    QByteArray saved_;
};

int errnoOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const PosixError &error) {
        return error.code();
    } catch (...) {
        return -1;
    }
    return 0;
}

// Settings whose ejects ask the disk service on `bus` (with a short wait for a busy drive).
AudioCDMounter::Settings ejectingThrough(test::PrivateBus &bus, AudioCDMounter::Settings settings) {
    settings.ejectBusyWait = std::chrono::milliseconds(300);
    QDBusConnection client = bus.connect(QStringLiteral("tavro-eject-client"));
    settings.systemBus = [client] { return client; };
    return settings;
}

// What the disk service's eject does to a drive held with its door locked: the holder lets go,
// the tray opens.
std::function<void(const QString &)> ejectedByTheService(std::shared_ptr<SimulatedCDDrive> drive) {
    return [drive](const QString &) {
        drive->edit([](SimulatedCDDrive::Settings &s) {
            s.openElsewhere = false;
            s.ejectError = 0;
        });
        drive->open()->eject();
    };
}

} // namespace

TEST(AudioCDMounter, MountsInsertedAudioCDsAndUnmountsThemWhenTheyLeave) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString first = drives.add(Disc::withTracks({700, 800}, 0, 1));
    const QString second = drives.add(Disc::withTracks({900}, 0, 2));
    Disc dataOnly = Disc::withTracks({1000}, 0, 3);
    dataOnly.tracks[0].data = true;
    drives.add(dataOnly);
    AudioCDMounter mounter(settingsFor(dir, drives));
    const QString root = mounter.settings().rootFolder();
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
    QSignalSpy unmounted(&mounter, &AudioCDMounter::discUnmounted);

    syncWait(mounter.check());
    EXPECT_EQ(mountedTitles(root), (QStringList{QStringLiteral("Audio CD"), QStringLiteral("Audio CD 1")}));
    ASSERT_EQ(mounted.size(), 2);
    EXPECT_EQ(mounted.at(0), (QVariantList{first, root + QStringLiteral("/Audio CD")}));
    EXPECT_EQ(mounted.at(1), (QVariantList{second, root + QStringLiteral("/Audio CD 1")}));

    syncWait(mounter.check()); // nothing new
    EXPECT_EQ(mounted.size(), 2);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()).size(), 2);

    drives.drive(first)->remove();
    syncWait(mounter.check());
    EXPECT_EQ(mountedTitles(root), QStringList{QStringLiteral("Audio CD 1")});
    ASSERT_EQ(unmounted.size(), 1);
    EXPECT_EQ(unmounted.at(0), (QVariantList{first, root + QStringLiteral("/Audio CD")}));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Audio CD")));

    drives.drive(first)->insert(Disc::withTracks({700, 800}, 0, 1));
    syncWait(mounter.check());
    EXPECT_EQ(mountedTitles(root), (QStringList{QStringLiteral("Audio CD"), QStringLiteral("Audio CD 1")}));
    EXPECT_EQ(mounted.size(), 3);
}

TEST(AudioCDMounter, MountsOncePerInsertionAndFollowsAReplacedDisc) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString device = drives.add(Disc::withTracks({600}, 0, 4));
    AudioCDMounter mounter(settingsFor(dir, drives));
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);

    syncWait(mounter.check());
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    // The user unmounts the folder: it stays unmounted while the same disc is in.
    AudioCDMounter::unmount(volume, false);
    syncWait(mounter.check());
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
    EXPECT_EQ(mounted.size(), 1);

    // The disc comes back (a new medium): mounted again; replaced while mounted by the same
    // pressing: known by its table of contents, the folder stays; by another disc: mounted afresh.
    drives.drive(device)->insert(*drives.drive(device)->disc());
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    drives.drive(device)->insert(*drives.drive(device)->disc());
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(mounted.size(), 2);
    drives.drive(device)->insert(Disc::withTracks({650}, 0, 4));
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(mounted.size(), 3);

    // Mounting what is mounted finds the folder.
    const auto again = AudioCDMounter::mount(device, mounter.settings());
    EXPECT_EQ(again.outcome, AudioCDMounter::MountResult::Outcome::mounted);
    EXPECT_EQ(again.mountPoint, volume);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()).size(), 1);
}

TEST(AudioCDMounter, UnmountsAndEjects) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString device = drives.add(Disc::withTracks({600, 600}, 0, 5));
    const auto drive = drives.drive(device);
    AudioCDMounter mounter(settingsFor(dir, drives));
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    syncWait(mounter.check());
    ASSERT_TRUE(InspectorDiscSource::isAudioCDVolume(volume));

    // Files in use: nothing is unmounted or ejected.
    const int fd = ::open(QFile::encodeName(volume + QStringLiteral("/1 Audio Track.aiff")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }), EBUSY);
    ::close(fd);
    EXPECT_TRUE(InspectorDiscSource::isAudioCDVolume(volume));
    EXPECT_EQ(drive->ejectCount(), 0);

    // Not an audio CD.
    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(dir.path(), mounter.settings()); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume + QStringLiteral("/1 Audio Track.aiff"), mounter.settings()); }), EINVAL);

    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }), 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(volume));
    syncWait(mounter.check()); // the drive is empty now
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

TEST(AudioCDMounter, AFailedEjectIsReported) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString device = drives.add(Disc::withTracks({600}, 0, 6));
    drives.drive(device)->edit([](SimulatedCDDrive::Settings &s) { s.ejectError = EIO; });
    AudioCDMounter mounter(settingsFor(dir, drives));
    syncWait(mounter.check());
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }), EIO);
    EXPECT_EQ(drives.drive(device)->ejectCount(), 0);
}

// Desktop CD handlers, players and pollers keep the drive open; the kernel then refuses its
// eject, and the drive is asked directly. Our own track file held open still stops the eject.
TEST(AudioCDMounter, EjectsADriveThatAnotherProgramHoldsOpen) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings onTheCommandLayer;
    onTheCommandLayer.commands.sgio = true;
    const QString device = drives.add(Disc::withTracks({600}, 0, 7), onTheCommandLayer);
    const auto drive = drives.drive(device);
    AudioCDMounter mounter(settingsFor(dir, drives));
    syncWait(mounter.check());
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    drive->edit([](SimulatedCDDrive::Settings &s) { s.openElsewhere = true; });

    const int fd = ::open(QFile::encodeName(volume + QStringLiteral("/1 Audio Track.aiff")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }), EBUSY);
    ::close(fd);
    EXPECT_EQ(drive->ejectCount(), 0);

    EXPECT_EQ(errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }), 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    bool startStopUnit = false;
    for (const auto &block : drive->commandBlocks())
        startStopUnit = startStopUnit || block.cdb == QByteArray("\x1B\x00\x00\x00\x02\x00", 6);
    EXPECT_TRUE(startStopUnit);
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

// A program that opened the drive without O_NONBLOCK (the desktop mounting the data session of an
// Enhanced CD, a player) has locked its door: the drive refuses to eject as well, and the desktop's
// disk service is asked to unmount that drive's file systems and eject it. Without the service, or
// when it refuses, the eject stays busy.
TEST(AudioCDMounter, AsksTheDesktopDiskServiceToReleaseAHeldDrive) {
    SKIP_WITHOUT_FUSE();
    if (!test::PrivateBus::available())
        GTEST_SKIP() << "dbus-daemon is not installed";
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::PrivateBus bus(dir);
    ASSERT_TRUE(bus.running());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings onTheCommandLayer;
    onTheCommandLayer.commands.sgio = true;
    const Disc disc = Disc::withTracks({600}, 0, 8);
    const QString device = drives.add(disc, onTheCommandLayer);
    const auto drive = drives.drive(device);
    AudioCDMounter mounter(ejectingThrough(bus, settingsFor(dir, drives)));
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");

    enum class Service { absent, serving, noBus };
    struct Case {
        const char *name;
        Service service;
        bool locked;
        bool knowsDrive;
        bool refuseUnmount;
        bool refuseEject;
        const char *calls; // "<member> <object id>, …"
        int error;
        QByteArray preferred = {}; // the block's PreferredDevice; empty: its device path
    };
    const Case cases[] = {
        {"door locked: the service unmounts the data session and ejects", Service::serving, true, true, false, false,
         "Unmount sr_data, Eject CD", 0},
        {"open elsewhere, not locked: the drive ejects, the service is not asked", Service::serving, false, true, false,
         false, "", 0},
        {"no service on the bus", Service::absent, true, true, false, false, "", EBUSY},
        {"no bus", Service::noBus, true, true, false, false, "", EBUSY},
        {"the service refuses to unmount", Service::serving, true, true, true, false,
         "Unmount sr_data", EBUSY},
        {"the service refuses to eject", Service::serving, true, true, false, true,
         "Unmount sr_data, Eject CD", EBUSY},
        {"the service does not know the drive", Service::serving, true, false, false, false, "", EBUSY},
        // The drive is the block whose device node is ours, whatever name the service prefers.
        {"the service prefers another name for the drive", Service::serving, true, true, false, false,
         "Unmount sr_data, Eject CD", 0, "/dev/disk/by-id/ata-HL-DT-ST_DVDRAM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drive->edit([](SimulatedCDDrive::Settings &s) {
            s.openElsewhere = false;
            s.ejectError = 0;
        });
        drive->insert(disc);
        syncWait(mounter.check());
        ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
        const int ejects = drive->ejectCount();
        drive->edit([&c](SimulatedCDDrive::Settings &s) {
            s.openElsewhere = true;
            s.ejectError = c.locked ? EBUSY : 0; // the drive answers 05/53/02 to START STOP UNIT
        });

        // The service knows the drive under its device path, with its data session mounted, and
        // another drive whose mounted file system must stay.
        test::FakeDiskService service;
        if (c.knowsDrive) {
            service.blocks.push_back({QStringLiteral("sr_data"), QFile::encodeName(device), QStringLiteral("CD"),
                                      QList<QByteArray>{"/media/user/ENHANCED"}, c.preferred});
            // A file system of the drive that is not mounted is left alone (the service refuses).
            service.blocks.push_back({QStringLiteral("sr_idle"), "/dev/sr_idle", QStringLiteral("CD"), QList<QByteArray>{}, {}});
        }
        service.blocks.push_back({QStringLiteral("sr_other"), "/dev/sr99", QStringLiteral("OtherCD"),
                                  QList<QByteArray>{"/media/user/OTHER"}, {}});
        service.blocks.push_back({QStringLiteral("sda1"), "/dev/sda1", QStringLiteral("Disk"),
                                  QList<QByteArray>{"/home"}, {}});
        service.onEject = ejectedByTheService(drive);
        service.refuseUnmount = c.refuseUnmount;
        service.refuseEject = c.refuseEject;
        const QString servingName = QStringLiteral("tavro-eject-service-%1").arg(&c - cases);
        QDBusConnection serving = bus.connect(servingName);
        if (c.service == Service::serving) {
            ASSERT_TRUE(service.serve(serving));
        }
        AudioCDMounter::Settings used = mounter.settings();
        if (c.service == Service::noBus)
            used.systemBus = [] { return QDBusConnection(QStringLiteral("tavro-no-such-bus")); };

        auto job = [volume, used] { AudioCDMounter::unmountAndEject(volume, used); };
        const int error = errnoOf([&] { syncWait(onWorker(job)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(drive->ejectCount(), ejects + (c.error == 0 ? 1 : 0));
        EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty()); // ours is unmounted in any case
        QStringList calls;
        for (const auto &call : service.calls)
            calls << call.member + QLatin1Char(' ') + call.object.section(QLatin1Char('/'), -1);
        EXPECT_EQ(calls.join(QStringLiteral(", ")).toStdString(), c.calls);
        // Other drives' file systems stay mounted.
        EXPECT_EQ(service.blocks.back().mountPoints->size(), 1);
        EXPECT_EQ(service.blocks[service.blocks.size() - 2].mountPoints->size(), 1);
        QDBusConnection::disconnectFromBus(servingName);
    }
}

// The disk service may keep an unmount or an eject waiting for minutes (the user is asked for a
// password). Meanwhile the other drives are still looked after: a disc inserted in another drive
// is mounted while the eject waits.
TEST(AudioCDMounter, AnEjectWaitingForTheDiskServiceHoldsUpNoOtherDrive) {
    SKIP_WITHOUT_FUSE();
    if (!test::PrivateBus::available())
        GTEST_SKIP() << "dbus-daemon is not installed";
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::PrivateBus bus(dir);
    ASSERT_TRUE(bus.running());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings onTheCommandLayer;
    onTheCommandLayer.commands.sgio = true;
    const QString held = drives.add(Disc::withTracks({600}, 0, 12), onTheCommandLayer);
    const QString other = drives.add(Disc::withTracks({700}, 0, 13));
    drives.drive(other)->remove();
    AudioCDMounter mounter(ejectingThrough(bus, settingsFor(dir, drives)));
    syncWait(mounter.check());
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});

    // Another program holds the drive with its door locked: only the service can eject it.
    const auto drive = drives.drive(held);
    drive->edit([](SimulatedCDDrive::Settings &s) {
        s.openElsewhere = true;
        s.ejectError = EBUSY;
    });
    test::FakeDiskService service;
    service.blocks.push_back({QStringLiteral("sr_held"), QFile::encodeName(held), QStringLiteral("CD"),
                              QList<QByteArray>{"/media/user/ENHANCED"}, {}});
    service.onEject = ejectedByTheService(drive);
    service.hold = true;
    ASSERT_TRUE(service.serve(bus.connect(QStringLiteral("tavro-eject-service"))));

    std::atomic<int> ejectError = -1;
    std::thread ejecting([&] { ejectError = errnoOf([&] { AudioCDMounter::unmountAndEject(volume, mounter.settings()); }); });
    const bool waiting = test::waitUntil([&] { return service.heldCalls() > 0; });
    EXPECT_TRUE(waiting);

    // A disc goes into the other drive: the next check mounts it while the service still waits.
    drives.drive(other)->insert(Disc::withTracks({700}, 0, 13));
    auto checking = mounter.check();
    const bool mountedMeanwhile = test::waitUntil(
        [&] { return test::cddaMountsBelow(dir.path()).size() == 1 && service.heldCalls() > 0; },
        std::chrono::seconds(10));

    service.release();
    EXPECT_TRUE(test::waitUntil([&] { return ejectError != -1; }, std::chrono::seconds(30)));
    ejecting.join();
    syncWait(std::move(checking));
    EXPECT_TRUE(waiting && mountedMeanwhile);
    EXPECT_EQ(ejectError, 0);
    EXPECT_EQ(drive->ejectCount(), 1);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()).size(), 1); // the other drive's disc
    QDBusConnection::disconnectFromBus(QStringLiteral("tavro-eject-service"));
}

// A drive spinning its disc up again says "not ready" for a while: its folder stays. A drive that
// stays "not ready" longer than the wait has no disc to show.
TEST(AudioCDMounter, KeepsTheFolderOfADriveBecomingReady) {
    SKIP_WITHOUT_FUSE();
    using namespace std::chrono_literals;
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings onTheCommandLayer;
    onTheCommandLayer.commands.sgio = true;
    const QString device = drives.add(Disc::withTracks({600}, 0, 9), onTheCommandLayer);
    const auto drive = drives.drive(device);
    AudioCDMounter::Settings settings = settingsFor(dir, drives);
    settings.readyWait = 5s;
    AudioCDMounter mounter(settings);
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
    QSignalSpy unmounted(&mounter, &AudioCDMounter::discUnmounted);
    syncWait(mounter.check());
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});

    drive->becomeReadyAfter(3);
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(unmounted.size(), 0);
    EXPECT_EQ(mounted.size(), 1); // the same disc, not mounted again

    AudioCDMounter::Settings impatient = settings;
    impatient.readyWait = 100ms;
    AudioCDMounter shortWait(impatient);
    QSignalSpy gone(&shortWait, &AudioCDMounter::discUnmounted);
    drive->becomeReadyAfter(1000000);
    syncWait(shortWait.check());
    EXPECT_EQ(gone.size(), 1);
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
}

// A drive that resets itself (a USB drive recovering from a time-out) tells it to the kernel's
// status check, which marks the drive changed; the next media poll raises the medium identity with
// the same disc in. The folder stays while the disc's table of contents is the same; a table that
// cannot be read yet keeps it until the next check; another disc is mounted afresh.
TEST(AudioCDMounter, KeepsTheFolderOfTheSameDiscAfterAResetTheKernelSaw) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    SimulatedCDDrive::Settings onTheCommandLayer;
    onTheCommandLayer.commands.sgio = true;
    const QString device = drives.add(Disc::withTracks({600, 700}, 0, 12), onTheCommandLayer);
    const auto drive = drives.drive(device);
    AudioCDMounter mounter(settingsFor(dir, drives));
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
    QSignalSpy unmounted(&mounter, &AudioCDMounter::discUnmounted);
    syncWait(mounter.check());
    const QString volume = mounter.settings().rootFolder() + QStringLiteral("/Audio CD");
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    auto resetSeenByTheKernel = [&] {
        drive->raiseUnitAttention(0x29);
        drive->raiseUnitAttention(0x28);
        const quint64 before = drive->settings().mediumID;
        drive->statusCheck(); // another program's: takes the unit attentions
        return before;
    };

    const quint64 before = resetSeenByTheKernel();
    syncWait(mounter.check());
    EXPECT_GT(drive->settings().mediumID, before);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(unmounted.size(), 0);
    EXPECT_EQ(mounted.size(), 1);
    syncWait(mounter.check()); // the new identity is the mounted disc's
    EXPECT_EQ(unmounted.size(), 0);
    EXPECT_EQ(mounted.size(), 1);

    // The table read times out after the reset: not known yet, looked at again next time.
    resetSeenByTheKernel();
    drive->failTableReads(1000);
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    drive->failTableReads(0);
    syncWait(mounter.check());
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    EXPECT_EQ(unmounted.size(), 0);
    EXPECT_EQ(mounted.size(), 1);

    // Another disc went in at the same moment: the folder goes, the new disc is mounted.
    drive->swapUnnoticed(Disc::withTracks({650, 700}, 0, 13));
    drive->statusCheck();
    syncWait(mounter.check());
    EXPECT_EQ(unmounted.size(), 1);
    EXPECT_EQ(mounted.size(), 2);
}

TEST(AudioCDMounter, KernelEventsOfOpticalDrivesTriggerACheck) {
    auto message = [](std::initializer_list<const char *> fields) {
        QByteArray bytes;
        for (const char *field : fields)
            bytes.append(field).append('\0');
        return bytes;
    };
    struct Case {
        QByteArray message;
        std::optional<QString> drive;
    };
    const std::vector<Case> cases = {
        {message({"change@/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "ACTION=change",
                  "DEVPATH=/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "SUBSYSTEM=block",
                  "DISK_MEDIA_CHANGE=1", "DEVNAME=sr0", "DEVTYPE=disk", "SEQNUM=4711", "MAJOR=11", "MINOR=0"}),
         QStringLiteral("/dev/sr0")},
        {message({"add@/devices/x/block/sr12", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=/dev/sr12"}), QStringLiteral("/dev/sr12")},
        {message({"change@/devices/x/block/sda", "ACTION=change", "SUBSYSTEM=block", "DEVNAME=sda"}), std::nullopt},
        {message({"change@/devices/x/block/sr0/sr0p1", "ACTION=change", "SUBSYSTEM=block", "DEVNAME=sr0p1"}), std::nullopt},
        {message({"change@/devices/x/scsi_generic/sg1", "ACTION=change", "SUBSYSTEM=scsi_generic", "DEVNAME=sr0"}), std::nullopt},
        {message({"SUBSYSTEM=block", "DEVNAME=sr0"}), std::nullopt}, // no header: its first field is not read
        {QByteArray(), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AudioCDMounter::driveOfKernelEvent(c.message), c.drive) << QByteArray(c.message).replace('\0', ' ').toStdString();
}

TEST(AudioCDMounter, GivesUpOnADiscThatNeverMounts) {
    test::TempDir dir;
    test::SimulatedDrives drives;
    drives.add(Disc::withTracks({600}, 0, 7));
    AudioCDMounter::Settings settings = settingsFor(dir, drives);
    settings.program = dir.file(QStringLiteral("no such program"));
    AudioCDMounter mounter(settings);
    QSignalSpy failed(&mounter, &AudioCDMounter::mountFailed);
    for (int i = 0; i < settings.attempts + 2; ++i)
        syncWait(mounter.check());
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), drives.devices().front());
    EXPECT_FALSE(failed.at(0).at(1).toString().isEmpty());
    EXPECT_TRUE(QDir(mounter.settings().rootFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST(AudioCDMounter, FollowsTheDrivesOnceStarted) {
    SKIP_WITHOUT_FUSE();
    for (bool kernelEvents : {false, true}) {
        SCOPED_TRACE(kernelEvents ? "with kernel events" : "polling only");
        test::TempDir dir;
        test::MountCleanup cleanup(dir.path());
        test::SimulatedDrives drives;
        const QString device = drives.add(Disc::withTracks({600}, 0, 8));
        drives.drive(device)->remove();
        AudioCDMounter::Settings settings = settingsFor(dir, drives);
        settings.kernelEvents = kernelEvents;
        settings.pollInterval = settings.pollIntervalWithEvents = std::chrono::milliseconds(50);
        AudioCDMounter mounter(settings);
        QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
        QSignalSpy unmounted(&mounter, &AudioCDMounter::discUnmounted);
        mounter.start();

        drives.drive(device)->insert(Disc::withTracks({600}, 0, 8));
        EXPECT_TRUE(mounted.wait(10000));
        drives.drive(device)->remove();
        EXPECT_TRUE(unmounted.wait(10000));
        EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
    }
}

namespace {

// Kills the program serving the folder, as a crash would: the folder stays in the mount table.
void crash(const QString &device, const QString &mountPoint) {
    ASSERT_TRUE(test::killServingProgram(device, mountPoint)) << "no tavro-cddafs serves " << mountPoint.toStdString();
    ASSERT_EQ(test::cddaMountsBelow(mountPoint), QStringList{mountPoint});
}

} // namespace

TEST(AudioCDMounter, MountsADiscAgainWhenItsProgramDied) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    test::SimulatedDrives drives;
    const QString device = drives.add(Disc::withTracks({600, 700}, 0, 9));
    AudioCDMounter mounter(settingsFor(dir, drives));
    const QString root = mounter.settings().rootFolder();
    const QString volume = root + QStringLiteral("/Audio CD");
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
    syncWait(mounter.check());
    ASSERT_EQ(mountedTitles(root), QStringList{QStringLiteral("Audio CD")});

    // Each crash leaves a dead folder that no listing shows; the next check replaces it.
    for (int recovery = 1; recovery <= mounter.settings().attempts; ++recovery) {
        SCOPED_TRACE(recovery);
        crash(device, volume);
        EXPECT_TRUE(mountedTitles(root).isEmpty());
        syncWait(mounter.check());
        EXPECT_EQ(mountedTitles(root), QStringList{QStringLiteral("Audio CD")});
        EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
        EXPECT_EQ(mounted.size(), 1 + recovery);
    }
    // A disc whose program keeps dying is given up for this insertion: only its dead folder goes.
    crash(device, volume);
    syncWait(mounter.check());
    syncWait(mounter.check());
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
    EXPECT_EQ(mounted.size(), 1 + mounter.settings().attempts);

    // Inserted again, it is mounted afresh; unmounted by the user, it stays unmounted.
    drives.drive(device)->insert(*drives.drive(device)->disc());
    syncWait(mounter.check());
    ASSERT_EQ(test::cddaMountsBelow(dir.path()), QStringList{volume});
    ASSERT_EQ(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), volume}), 0);
    ASSERT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(dir.path()).isEmpty(); }));
    syncWait(mounter.check());
    syncWait(mounter.check());
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
    EXPECT_EQ(mounted.size(), 2 + mounter.settings().attempts);
}

TEST(AudioCDMounter, FollowsSimulatedDrivesOnlyWhileTheVariableIsSet) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    // No real drives: an empty sysfs.
    platform::SystemRoots roots = platform::system();
    roots.sys = dir.file(QStringLiteral("sys"));
    QDir().mkpath(roots.sys + QStringLiteral("/block"));
    platform::ScopedSystem scope(roots);
    // The default mount folder lies in the runtime folder: a private one.
    const PrivateRuntimeFolder runtime(dir.file(QStringLiteral("runtime")));
    const QString &ownRuntime = runtime.path();
    test::SimulatedDrives drives;
    const QString device = drives.add(Disc::withTracks({600}, 0, 10));

    AudioCDMounter::Settings settings = settingsFor(dir, drives);
    settings.drives = nullptr; // the drives the system lists
    AudioCDMounter mounter(settings);
    const QByteArray description = qgetenv("TAVRO_SIMULATED_DRIVES");
    EXPECT_EQ(AudioCDMounter::Settings().rootFolder(), ownRuntime + QStringLiteral("/Tavro CD Ripper/Simulated Drives/") +
                                                           Digest::sha256Hex(qgetenv("TAVRO_SIMULATED_DRIVES")).left(16));

    // Attached in this process but not described: not a drive of the system.
    qunsetenv("TAVRO_SIMULATED_DRIVES");
    EXPECT_EQ(AudioCDMounter::Settings().rootFolder(), ownRuntime + QStringLiteral("/Tavro CD Ripper"));
    syncWait(mounter.check());
    EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());

    qputenv("TAVRO_SIMULATED_DRIVES", description);
    QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
    syncWait(mounter.check());
    ASSERT_EQ(mounted.size(), 1);
    EXPECT_EQ(mounted.at(0).at(0).toString(), device);
    EXPECT_EQ(test::cddaMountsBelow(dir.path()), QStringList{mounter.settings().rootFolder() + QStringLiteral("/Audio CD")});
}

// Demos side by side: each description of simulated drives has its own folder of discs, a demo lists
// only its own, and the demo script that ends one unmounts only that one's.
TEST(AudioCDMounter, EachDescriptionOfSimulatedDrivesHasAFolderOfItsOwn) {
    SKIP_WITHOUT_FUSE();
    test::TempDir dir;
    test::MountCleanup cleanup(dir.path());
    const PrivateRuntimeFolder runtime(dir.file(QStringLiteral("run time")));
    const QString &ownRuntime = runtime.path();
    AudioCDMounter::Settings settings;
    settings.program = test::cddafsProgram();
    settings.mountTimeout = std::chrono::seconds(20);
    // The folder that the demo script names for a description.
    auto scriptFolder = [&](const QByteArray &description) {
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), ownRuntime);
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/demo/drives-folder.sh"),
                                              QFile::decodeName(description)});
        script.waitForFinished(30000);
        return QString::fromUtf8(script.readAllStandardOutput()).trimmed();
    };
    auto volumes = [] {
        QStringList listed;
        for (const auto &source : InspectorDiscSource::mounted())
            listed.push_back(source.volume);
        return listed;
    };

    test::SimulatedDrives first;
    const QString firstDevice = first.add(Disc::withTracks({600}, 0, 21));
    const QByteArray firstDescription = qgetenv("TAVRO_SIMULATED_DRIVES");
    const QString firstFolder = AudioCDMounter::Settings().rootFolder();
    const auto firstMount = AudioCDMounter::mount(firstDevice, settings);
    ASSERT_EQ(firstMount.outcome, AudioCDMounter::MountResult::Outcome::mounted) << firstMount.message.toStdString();
    EXPECT_EQ(scriptFolder(firstDescription), firstFolder);
    {
        test::SimulatedDrives second;
        const QString secondDevice = second.add(Disc::withTracks({700}, 0, 22));
        const QByteArray secondDescription = qgetenv("TAVRO_SIMULATED_DRIVES");
        const QString secondFolder = AudioCDMounter::Settings().rootFolder();
        const auto secondMount = AudioCDMounter::mount(secondDevice, settings);
        ASSERT_EQ(secondMount.outcome, AudioCDMounter::MountResult::Outcome::mounted) << secondMount.message.toStdString();
        EXPECT_NE(secondFolder, firstFolder);
        EXPECT_EQ(QFileInfo(secondFolder).path(), QFileInfo(firstFolder).path());
        EXPECT_EQ(scriptFolder(secondDescription), secondFolder);
        EXPECT_EQ(test::cddaMountsBelow(firstFolder), QStringList{firstMount.mountPoint});
        EXPECT_EQ(test::cddaMountsBelow(secondFolder), QStringList{secondMount.mountPoint});
        EXPECT_EQ(volumes(), QStringList{secondMount.mountPoint});

        // The second demo ends.
        QProcess unmount;
        unmount.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/demo/unmount.sh"), secondFolder});
        ASSERT_TRUE(unmount.waitForFinished(30000));
        EXPECT_TRUE(test::waitUntil([&] { return test::cddaMountsBelow(secondFolder).isEmpty(); }));
    }
    EXPECT_EQ(test::cddaMountsBelow(firstFolder), QStringList{firstMount.mountPoint});
    EXPECT_EQ(volumes(), QStringList{firstMount.mountPoint});
}

// The application without simulated drives lists only discs of real drives: a demo's disc that is
// still mounted (the demo crashed, or runs beside it) is not among them. A demo lists its own too.
TEST(AudioCDMounter, DiscsOfSimulatedDrivesAreListedOnlyByTheirOwnDemo) {
    test::TempDir dir;
    const PrivateRuntimeFolder runtime(dir.file(QStringLiteral("runtime")));
    test::FakeSystem system;
    const QString folder = runtime.path() + QStringLiteral("/Tavro CD Ripper");
    const QByteArray demo = "/tmp/demo-a/drives.json";
    const QByteArray otherDemo = "/tmp/demo-b/drives.json";
    auto demoDisc = [&](const QByteArray &description) {
        return folder + QStringLiteral("/Simulated Drives/") + Digest::sha256Hex(description).left(16) +
               QStringLiteral("/Audio CD");
    };
    const QString real = folder + QStringLiteral("/Audio CD");
    const QString own = demoDisc(demo);
    const QString other = demoDisc(otherDemo);
    const auto disc = test::FakeDisc::audio({30, 45});
    for (const auto &[volume, drive] : {std::pair{real, QStringLiteral("sr0")}, std::pair{own, QStringLiteral("sr90")},
                                        std::pair{other, QStringLiteral("sr91")}}) {
        test::FakeVolume::create(volume, disc);
        system.mountAudioCD(volume, drive);
    }
    struct Case {
        const char *name;
        QByteArray described;
        QStringList listed;
    };
    const Case cases[] = {
        {"the application", {}, {real}},
        {"a demo", demo, {real, own}},
    };
    const QByteArray saved = qgetenv("TAVRO_SIMULATED_DRIVES");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.described.isEmpty())
            qunsetenv("TAVRO_SIMULATED_DRIVES");
        else
            qputenv("TAVRO_SIMULATED_DRIVES", c.described);
        QStringList listed;
        for (const auto &source : InspectorDiscSource::mounted())
            listed.push_back(source.volume);
        EXPECT_EQ(listed.join(QLatin1Char('\n')).toStdString(), c.listed.join(QLatin1Char('\n')).toStdString());
    }
    saved.isEmpty() ? qunsetenv("TAVRO_SIMULATED_DRIVES") : qputenv("TAVRO_SIMULATED_DRIVES", saved);
}

namespace {

// No runtime folder for the object's lifetime: XDG_RUNTIME_DIR unset, and the one Qt would use in
// its stead ("<temporary folder>/runtime-<user>") belongs to another user, so Qt gives none. The
// temporary folder is `temporary`.
class NoRuntimeFolder {
public:
    explicit NoRuntimeFolder(const QString &temporary)
        : runtime_(qgetenv("XDG_RUNTIME_DIR")), temporary_(qgetenv("TMPDIR")) {
        QDir().mkpath(temporary);
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temporary));
        const QString qtRuntime = temporary + QStringLiteral("/runtime-") + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        const QByteArray path = QFile::encodeName(qtRuntime);
        usable_ = ::mkdir(path.constData(), 0700) == 0 && ::chown(path.constData(), otherUser, otherUser) == 0 &&
                  QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).isEmpty();
    }
    ~NoRuntimeFolder() {
        runtime_.isEmpty() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtime_);
        temporary_.isEmpty() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", temporary_);
    }
    NoRuntimeFolder(const NoRuntimeFolder &) = delete;
    NoRuntimeFolder &operator=(const NoRuntimeFolder &) = delete;
    // Whether Qt indeed gives no runtime folder (giving a folder to another user takes root).
    bool usable() const { return usable_; }

    static constexpr uid_t otherUser = 4242;

private:
    QByteArray runtime_;
    QByteArray temporary_;
    bool usable_ = false;
};

} // namespace

// Without a runtime folder the discs go into the user's private folder in the temporary folder, and
// only while it is one: a folder that another user made first, or a link, or one open to others,
// takes no disc, and the window is told why.
TEST(AudioCDMounter, WithoutARuntimeFolderOnlyAPrivateFolderOfTheUsersTakesDiscs) {
    struct Case {
        const char *name;
        std::function<void(const QString &folder)> plant;
        const char *why; // empty: it serves
    };
    const std::vector<Case> cases = {
        {"none yet", [](const QString &) {}, ""},
        {"another user's", [](const QString &folder) {
             const QByteArray path = QFile::encodeName(folder);
             ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
             ASSERT_EQ(::chown(path.constData(), NoRuntimeFolder::otherUser, NoRuntimeFolder::otherUser), 0);
         }, "belongs to another user"},
        {"a link to a private folder of the user's", [](const QString &folder) {
             ASSERT_EQ(::mkdir(QFile::encodeName(folder + QStringLiteral(".real")).constData(), 0700), 0);
             ASSERT_TRUE(QFile::link(folder + QStringLiteral(".real"), folder));
         }, "is a link"},
        {"open to others", [](const QString &folder) {
             ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
             ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
         }, "is open to other users"},
        {"a file", [](const QString &folder) { QFile file(folder); ASSERT_TRUE(file.open(QIODevice::WriteOnly)); }, "is not a folder"},
    };
    QString fuse;
    const bool mounts = test::fuseAvailable(&fuse);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::MountCleanup cleanup(dir.path());
        const NoRuntimeFolder noRuntime(dir.file(QStringLiteral("tmp")));
        if (!noRuntime.usable())
            GTEST_SKIP() << "Qt still gives a runtime folder (not root?)";
        const QString privateFolder = dir.file(QStringLiteral("tmp/tavro-cd-ripper-")) + QString::number(::geteuid());
        c.plant(privateFolder);
        test::SimulatedDrives drives;
        drives.add(Disc::withTracks({600}, 0, 23));
        AudioCDMounter::Settings settings = settingsFor(dir, drives);
        settings.root.clear(); // the default folder
        if (!mounts)
            settings.program = dir.file(QStringLiteral("no such program"));
        AudioCDMounter mounter(settings);
        QSignalSpy noFolder(&mounter, &AudioCDMounter::noMountFolder);
        QSignalSpy mounted(&mounter, &AudioCDMounter::discMounted);
        QSignalSpy failed(&mounter, &AudioCDMounter::mountFailed);
        for (int check = 0; check < settings.attempts; ++check)
            syncWait(mounter.check());

        if (*c.why) {
            // Said once, with the folder and why; nothing made in it, nothing mounted.
            ASSERT_EQ(noFolder.size(), 1);
            EXPECT_EQ(noFolder.at(0).at(0).toString(),
                      QStringLiteral("Audio CDs can’t be mounted: without a runtime folder they go into “%1”, which %2.")
                          .arg(privateFolder, QString::fromUtf8(c.why)));
            EXPECT_TRUE(mounted.isEmpty());
            EXPECT_TRUE(failed.isEmpty());
            EXPECT_TRUE(test::cddaMountsBelow(dir.path()).isEmpty());
            EXPECT_TRUE(QDir(privateFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
            EXPECT_THROW(AudioCDMounter::Settings().rootFolder(), UserFacingError);
            continue;
        }
        EXPECT_TRUE(noFolder.isEmpty());
        struct stat folder {};
        ASSERT_EQ(::lstat(QFile::encodeName(privateFolder).constData(), &folder), 0);
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        const QString root = mounter.settings().rootFolder();
        EXPECT_TRUE(root.startsWith(privateFolder + QStringLiteral("/Tavro CD Ripper/"))) << root.toStdString();
        if (mounts) {
            ASSERT_EQ(mounted.size(), 1);
            EXPECT_EQ(mounted.at(0).at(1).toString(), root + QStringLiteral("/Audio CD"));
        } else {
            EXPECT_EQ(failed.size(), 1);
        }
    }
}
