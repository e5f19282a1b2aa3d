#include "platform/AudioCDMounter.h"

#include "common/AppPaths.h"
#include "common/Digest.h"
#include "common/Errors.h"
#include "common/SafeFile.h"
#include "platform/CDDAProgram.h"
#include "platform/CDSameDisc.h"
#include "platform/CDTransport.h"
#include "platform/DiskService.h"
#include "platform/LinuxSystem.h"
#include "platform/OpticalDrive.h"
#include "platform/SimulatedCDDrive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

const QString audioCDType = QStringLiteral("fuse.cddafs");
const QString volumeName = QStringLiteral("Audio CD");
constexpr auto unmountTimeout = std::chrono::seconds(30);

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// Holds an exclusive flock on "<root>/.lock" (creating root) for its lifetime. Threads and
// processes that mount or eject take turns.
class RootLock {
public:
    explicit RootLock(const QString &root) {
        QDir().mkpath(root);
        ::chmod(encoded(root).constData(), 0700);
        fd_.reset(::open(encoded(root + QStringLiteral("/.lock")).constData(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_.isValid())
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    FileDescriptor fd_;
};

// Our folders of a drive: audio-CD mounts of this user from that device right inside root.
std::vector<Mount> oursOf(const std::vector<Mount> &table, const QString &root, const QString &device) {
    std::vector<Mount> result;
    for (const Mount &mount : table)
        if (mount.fsType == audioCDType && (device.isEmpty() || mount.source == device) &&
            QFileInfo(mount.mountPoint).path() == root && MountTable::isOwnFuseMount(mount))
            result.push_back(mount);
    return result;
}

// A folder whose tavro-cddafs is gone without unmounting it (it crashed or was killed): the kernel
// keeps the mount, and every look into it fails with "Transport endpoint is not connected". A
// folder unmounted on purpose (fusermount3 -u, or the program's own unmount when its disc leaves)
// is no longer in the table at all. The program is not started with auto_unmount, so the two
// never look alike.
bool isAbandoned(const Mount &mount) {
    // statfs always asks the program; stat may be answered from the kernel's attribute cache.
    struct statfs st {};
    return ::statfs(encoded(mount.mountPoint).constData(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

bool isMountPoint(const std::vector<Mount> &table, const QString &path) {
    for (const Mount &mount : table)
        if (mount.mountPoint == path)
            return true;
    return false;
}

bool isEmptyFolder(const QString &path) {
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() && QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// "Audio CD", then "Audio CD 1", … : the first name that is neither mounted nor taken by a file or
// a folder with something in it.
QString freeMountPoint(const std::vector<Mount> &table, const QString &root) {
    for (int n = 0;; ++n) {
        const QString path = root + QLatin1Char('/') + (n == 0 ? volumeName : volumeName + QLatin1Char(' ') + QString::number(n));
        if (isMountPoint(table, path))
            continue;
        if (!QFileInfo::exists(path) || isEmptyFolder(path))
            return path;
    }
}

// The errno a failing fusermount3 names in its message; EIO when it names none we know.
int errnoOfMessage(const QString &message) {
    for (int code : {EBUSY, EPERM, EACCES, EINVAL, ENOENT, ENOTCONN})
        if (message.contains(QString::fromLocal8Bit(std::strerror(code))))
            return code;
    return EIO;
}

// A drive, opened to look at its medium; none when it cannot be opened. A drive spinning a disc up
// is waited for, so its folder stays.
std::shared_ptr<CDTransport> openDrive(const QString &device, std::chrono::milliseconds readyWait) {
    int error = 0;
    auto transport = openCDTransport(device, error);
    if (transport)
        transport->setReadyWait(readyWait);
    return transport;
}

// The disc in a drive whose medium identity is `medium`: that identity and its table of contents;
// none when the table cannot be read, or the kernel noticed another medium meanwhile.
std::optional<CDSameDisc::Held> discIn(CDTransport &transport, std::uint64_t medium) {
    CDSameDisc::Held disc;
    disc.medium = medium;
    if (transport.readTableOfContents(disc.toc) != 0 ||
        transport.noticedMediumID() != std::optional<std::uint64_t>(medium))
        return std::nullopt;
    return disc;
}

// The drives sysfs lists, then the simulated ones that TAVRO_SIMULATED_DRIVES describes (none
// unless it is set).
QStringList knownDrives() {
    static const QRegularExpression pattern(QStringLiteral("\\Asr[0-9]+\\z"));
    QStringList drives;
    const QStringList names = QDir(system().sys + QStringLiteral("/block")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names)
        if (pattern.match(name).hasMatch())
            drives.push_back(OpticalDrive::devicePath(name));
    for (const QString &simulated : SimulatedCDDrive::described())
        if (!drives.contains(simulated))
            drives.push_back(simulated);
    return drives;
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Settings

namespace {

// The mount folder in the user's runtime folder, or where there is none, in the user's private folder
// in the temporary folder: anyone may make folders there, and a folder that another user made first
// (or a link to one) would take every disc. `privateFolder` is that private folder, else empty.
QString defaultFolder(QString *privateFolder = nullptr) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime + QLatin1Char('/') + AppPaths::applicationName();
    const QString own = AppPaths::privateFolder(AppPaths::temporaryFolder());
    if (privateFolder)
        *privateFolder = own;
    return own + QLatin1Char('/') + AppPaths::applicationName();
}

const QString simulatedDrivesFolder = QStringLiteral("/Simulated Drives");

} // namespace

QString AudioCDMounter::Settings::rootFolder() const {
    QString path = root;
    if (path.isEmpty()) {
        QString privateFolder;
        path = defaultFolder(&privateFolder);
        if (!privateFolder.isEmpty())
            if (const std::optional<QString> problem = SafeFile::makePrivateFolder(privateFolder))
                throw UserFacingError(QStringLiteral("Audio CDs can’t be mounted: without a runtime folder they go into "
                                                     "“%1”, which %2.")
                                          .arg(privateFolder, *problem));
        // Simulated discs (demos) get a folder of their own, so that an instance following the
        // real drives does not take their folders for those of a drive that went away; one per
        // description, so that a demo that ends unmounts only its own.
        if (const QByteArray described = qgetenv("TAVRO_SIMULATED_DRIVES"); !described.isEmpty())
            path += simulatedDrivesFolder + QLatin1Char('/') + Digest::sha256Hex(described).left(16);
    }
    // The mount table shows real paths: resolve links once the folder exists.
    QDir().mkpath(path);
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? SafeFile::canonicalPath(path) : real;
}

bool AudioCDMounter::isOtherSimulatedDisc(const QString &mountPoint) {
    const QString shared = defaultFolder() + simulatedDrivesFolder;
    const QString real = QFileInfo(shared).canonicalFilePath();
    const QString folder = QFileInfo(mountPoint).path();
    if (QFileInfo(folder).path() != (real.isEmpty() ? shared : real))
        return false;
    // Without simulated drives every one of them is another's; so is every one when this process
    // has no mount folder.
    if (qEnvironmentVariableIsEmpty("TAVRO_SIMULATED_DRIVES"))
        return true;
    try {
        return folder != Settings().rootFolder();
    } catch (const std::exception &) {
        return true;
    }
}

QString AudioCDMounter::Settings::programPath() const {
    if (!program.isEmpty())
        return program;
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(CDDAProgram::name);
        if (QFileInfo(beside).isExecutable())
            return beside;
    }
    const QString found = QStandardPaths::findExecutable(QLatin1String(CDDAProgram::name));
    return found.isEmpty() ? QLatin1String(CDDAProgram::name) : found;
}

// -------------------------------------------------------------------------------------------------
// Blocking operations

AudioCDMounter::MountResult AudioCDMounter::mount(const QString &devicePath, const Settings &settings) {
    MountResult result;
    try {
        const QString root = settings.rootFolder();
        RootLock lock(root);
        const auto table = MountTable::read();
        if (const auto ours = oursOf(table, root, devicePath); !ours.empty()) {
            result.outcome = MountResult::Outcome::mounted;
            result.mountPoint = ours.front().mountPoint;
            return result;
        }
        const QString mountPoint = freeMountPoint(table, root);
        if (!QFileInfo::exists(mountPoint) && ::mkdir(encoded(mountPoint).constData(), 0755) != 0) {
            result.message = describe(std::make_exception_ptr(PosixError(errno)));
            return result;
        }

        QProcess process;
        process.setProgram(settings.programPath());
        process.setArguments({devicePath, mountPoint});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        const bool finished = process.waitForFinished(int(settings.mountTimeout.count()));
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        const QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        const bool exited = finished && process.exitStatus() == QProcess::NormalExit;
        if (exited && process.exitCode() == CDDAProgram::mounted) {
            result.outcome = MountResult::Outcome::mounted;
            result.mountPoint = mountPoint;
            return result;
        }
        ::rmdir(encoded(mountPoint).constData());
        if (exited && process.exitCode() == CDDAProgram::notAudio)
            result.outcome = MountResult::Outcome::notAudio;
        else if (exited && process.exitCode() == CDDAProgram::noDisc)
            result.outcome = MountResult::Outcome::noDisc;
        if (!message.isEmpty())
            result.message = message;
        else if (process.error() == QProcess::FailedToStart)
            result.message = QStringLiteral("%1 could not be started.").arg(process.program());
        else if (!finished)
            result.message = QStringLiteral("%1 did not finish in time.").arg(process.program());
        else
            result.message = QStringLiteral("%1 failed.").arg(process.program());
    } catch (const std::exception &error) {
        result.outcome = MountResult::Outcome::failed;
        result.message = describe(error);
    }
    return result;
}

void AudioCDMounter::unmount(const QString &mountPoint, bool lazy) {
    if (::geteuid() == 0) {
        if (::umount2(encoded(mountPoint).constData(), lazy ? MNT_DETACH : 0) == 0)
            return;
        if (errno != EPERM)
            throw PosixError(errno);
    }
    // An unprivileged user unmounts a FUSE folder through the set-user-ID helper.
    QProcess process;
    QStringList arguments = {QStringLiteral("-u")};
    if (lazy)
        arguments << QStringLiteral("-z");
    arguments << QStringLiteral("--") << mountPoint;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral("fusermount3"), arguments);
    if (!process.waitForFinished(int(std::chrono::milliseconds(unmountTimeout).count()))) {
        process.kill();
        process.waitForFinished(5000);
        throw PosixError(process.error() == QProcess::FailedToStart ? ENOENT : ETIMEDOUT);
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return;
    const QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    throw PosixError(errnoOfMessage(message), message.toStdString());
}

void AudioCDMounter::unmountAndEject(const QString &volume, const Settings &settings) {
    const QString root = settings.rootFolder();
    std::optional<RootLock> lock(std::in_place, root);
    const QString path = SafeFile::canonicalPath(volume);
    const auto table = MountTable::read();
    const auto mount = MountTable::holding(table, path);
    if (!mount || mount->mountPoint != path || mount->fsType != audioCDType)
        throw PosixError(EINVAL);
    const auto name = OpticalDrive::wholeDiscName(mount->source);
    if (!name)
        throw PosixError(EINVAL);
    const QString device = OpticalDrive::devicePath(*name);
    int error = 0;
    const auto transport = openCDTransport(device, error);
    if (!transport)
        throw PosixError(error ? error : ENODEV);
    transport->setReadyWait(settings.readyWait);

    unmount(path, false);
    if (QFileInfo(path).path() == root)
        ::rmdir(encoded(path).constData());

    // The kernel refuses to eject while another process still has the drive open, and the
    // transport then asks the drive itself. A drive that refuses as well has had its door locked
    // by the program holding it: the desktop's disk service can make that program let go.
    int result = transport->eject();
    if (result == EBUSY) {
        // The service may wait minutes for the user to authorise it, and the drive may stay busy a
        // while: mounts and ejects of the other drives go on meanwhile. Our folder is gone already.
        lock.reset();
        const QDBusConnection bus = settings.systemBus ? settings.systemBus() : QDBusConnection::systemBus();
        if (DiskService::unmountAndEject(bus, device))
            return;
        // Without the service, give the file system program a moment to close the drive after
        // the unmount.
        result = askWhile(
            settings.ejectBusyWait, std::chrono::milliseconds(100), [&transport] { return transport->eject(); },
            [](int error) { return error == EBUSY; });
    }
    if (result != 0)
        throw PosixError(result);
}

// -------------------------------------------------------------------------------------------------
// Following the drives

struct AudioCDMounter::Event {
    enum class Kind { mounted, unmounted, failed, noFolder };
    Kind kind;
    QString device;
    QString text; // mount point or message
};

struct AudioCDMounter::Shared {
    struct Drive {
        std::optional<std::uint64_t> handled; // the medium that was mounted or found not to be audio
        int failures = 0;
        int recoveries = 0; // mounts of this medium again after its program died
        // The handled disc as last found, when its table of contents was read: a raised identity
        // with this very table in the drive (a reset the kernel saw) is the same disc.
        std::optional<CDSameDisc::Held> disc;
    };
    Settings settings;
    std::mutex checking; // one pass at a time
    std::map<QString, Drive> drives;
    bool noFolderReported = false; // the last pass found no mount folder and said so
};

std::vector<AudioCDMounter::Event> AudioCDMounter::pass(Shared &shared) {
    std::lock_guard checking(shared.checking);
    std::vector<Event> events;
    const Settings &settings = shared.settings;
    try {
        QString root;
        try {
            root = settings.rootFolder();
            shared.noFolderReported = false;
        } catch (const UserFacingError &error) {
            // Said once, and again only after a folder served in between.
            if (!shared.noFolderReported)
                events.push_back({Event::Kind::noFolder, {}, error.message()});
            shared.noFolderReported = true;
            return events;
        }
        const QStringList drives = settings.drives ? settings.drives() : knownDrives();
        auto detach = [&](const Mount &mount) {
            try {
                unmount(mount.mountPoint, true);
                ::rmdir(encoded(mount.mountPoint).constData());
                events.push_back({Event::Kind::unmounted, mount.source, mount.mountPoint});
                return true;
            } catch (const std::exception &) {
                return false; // tried again at the next check
            }
        };

        // Folders of drives that are gone.
        for (const Mount &mount : oursOf(MountTable::read(), root, {}))
            if (!drives.contains(mount.source))
                detach(mount);

        for (const QString &device : drives) {
            auto &state = shared.drives[device];
            const auto transport = openDrive(device, settings.readyWait);
            const auto medium = transport ? transport->mediumID() : std::nullopt;
            auto ours = oursOf(MountTable::read(), root, device);
            if (!medium) {
                state = {};
                for (const Mount &mount : ours)
                    detach(mount);
                continue;
            }
            // A folder whose program died is cleared away and the disc mounted again, a few times
            // per insertion (a disc that makes the program crash at once is not mounted forever).
            const auto abandoned = std::stable_partition(ours.begin(), ours.end(), [](const Mount &m) { return !isAbandoned(m); });
            if (abandoned != ours.end()) {
                bool cleared = true;
                for (auto mount = abandoned; mount != ours.end(); ++mount)
                    cleared = detach(*mount) && cleared;
                if (!cleared)
                    continue; // no second folder beside a dead one
                ours.erase(abandoned, ours.end());
                if (ours.empty() && state.handled == medium && state.recoveries < settings.attempts) {
                    ++state.recoveries;
                    state.handled.reset();
                }
            }
            if (!ours.empty() && state.handled && state.handled != medium && state.disc) {
                // The kernel raises the identity after a reset it saw too: the disc in the drive
                // tells whether the folder still shows it.
                const int look = CDSameDisc::verify(*transport, *state.disc);
                if (look == 0)
                    state.handled = state.disc->medium;
                else if (look == EIO)
                    continue; // not known yet: the folder stays until the next check
            }
            if (!ours.empty()) {
                if (!state.handled || *state.handled == *medium) {
                    // Ours already (also when mounted before this process started).
                    state.handled = medium;
                    if (!state.disc)
                        state.disc = discIn(*transport, *medium);
                    continue;
                }
                for (const Mount &mount : ours) // another disc than the one mounted
                    detach(mount);
                state = {};
            }
            if (state.handled && state.handled != medium)
                state = {}; // another disc since the last look
            if (state.handled == medium)
                continue;
            const MountResult result = mount(device, settings);
            switch (result.outcome) {
            case MountResult::Outcome::mounted:
                state.handled = medium;
                state.disc = discIn(*transport, *medium);
                state.failures = 0;
                events.push_back({Event::Kind::mounted, device, result.mountPoint});
                break;
            case MountResult::Outcome::notAudio:
                state.handled = medium;
                break;
            case MountResult::Outcome::noDisc:
                break; // not ready yet: the next check tries again
            case MountResult::Outcome::failed:
                if (++state.failures >= settings.attempts) {
                    state.handled = medium;
                    state.failures = 0;
                    events.push_back({Event::Kind::failed, device, result.message});
                }
                break;
            }
        }
    } catch (const std::exception &) {
        // A check that cannot read the system is simply repeated later.
    }
    return events;
}

AudioCDMounter::AudioCDMounter(QObject *parent) : AudioCDMounter(Settings(), parent) {}

AudioCDMounter::AudioCDMounter(Settings settings, QObject *parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->settings = std::move(settings);
}

const AudioCDMounter::Settings &AudioCDMounter::settings() const { return shared_->settings; }

AudioCDMounter::~AudioCDMounter() {
    if (eventSocket_ >= 0)
        ::close(eventSocket_);
}

void AudioCDMounter::start() {
    if (timer_)
        return;
    if (shared_->settings.kernelEvents) {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1; // the kernel's own uevents
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            eventSocket_ = fd;
            events_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(events_, &QSocketNotifier::activated, this, &AudioCDMounter::readKernelEvents);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &AudioCDMounter::tick);
    timer_->start(events_ ? shared_->settings.pollIntervalWithEvents : shared_->settings.pollInterval);
    requestCheck();
}

void AudioCDMounter::tick() {
    if (fastUntil_ != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() > fastUntil_) {
        fastUntil_ = {};
        timer_->start(events_ ? shared_->settings.pollIntervalWithEvents : shared_->settings.pollInterval);
    }
    requestCheck();
}

std::optional<QString> AudioCDMounter::driveOfKernelEvent(const QByteArray &message) {
    static const QRegularExpression driveName(QStringLiteral("\\Asr[0-9]+\\z"));
    QString subsystem, name;
    const QList<QByteArray> fields = message.split('\0');
    for (qsizetype i = 1; i < fields.size(); ++i) { // the first is "ACTION@DEVPATH"
        const QByteArray &field = fields[i];
        if (field.startsWith("SUBSYSTEM="))
            subsystem = QString::fromUtf8(field.mid(10));
        else if (field.startsWith("DEVNAME="))
            name = QFileInfo(QString::fromUtf8(field.mid(8))).fileName(); // "sr0" or "/dev/sr0"
    }
    if (subsystem != QLatin1String("block") || !driveName.match(name).hasMatch())
        return std::nullopt;
    return OpticalDrive::devicePath(name);
}

void AudioCDMounter::readKernelEvents() {
    bool drive = false;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(eventSocket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        if (driveOfKernelEvent(QByteArray(buffer, got)))
            drive = true;
    }
    if (!drive)
        return;
    // Right after an insertion the drive is often not ready yet: look again every second a while.
    fastUntil_ = std::chrono::steady_clock::now() + shared_->settings.settleTime;
    timer_->start(std::chrono::seconds(1));
    requestCheck();
}

void AudioCDMounter::requestCheck() {
    if (running_) {
        pending_ = true;
        return;
    }
    running_ = true;
    runChecks(QPointer<AudioCDMounter>(this));
}

Task<void> AudioCDMounter::runChecks(QPointer<AudioCDMounter> self) {
    const auto shared = self->shared_;
    for (;;) {
        auto work = [shared] { return pass(*shared); }; // named: see Async.h
        const std::vector<Event> events = co_await onWorker(std::move(work));
        if (!self)
            co_return;
        self->report(events);
        if (!self->pending_)
            break;
        self->pending_ = false;
    }
    self->running_ = false;
}

Task<void> AudioCDMounter::check() {
    QPointer<AudioCDMounter> self(this);
    const auto shared = shared_;
    auto work = [shared] { return pass(*shared); }; // named: see Async.h
    const std::vector<Event> events = co_await onWorker(std::move(work));
    if (self)
        self->report(events);
}

void AudioCDMounter::report(const std::vector<Event> &events) {
    for (const Event &event : events) {
        switch (event.kind) {
        case Event::Kind::mounted:
            emit discMounted(event.device, event.text);
            break;
        case Event::Kind::unmounted:
            emit discUnmounted(event.device, event.text);
            break;
        case Event::Kind::failed:
            emit mountFailed(event.device, event.text);
            break;
        case Event::Kind::noFolder:
            emit noMountFolder(event.text);
            break;
        }
    }
}

} // namespace tavro::platform
