/*
 * Builds a small Linux system in a temporary folder and points the platform layer at it through
 * SystemRoots. The mount table is kept as text in mountInfo_ and written out whole after each
 * change, while sysfs entries and links are plain files. Drive state lives in memory in Devices,
 * which the platform layer shares and asks through withDrive; its mutex guards the map against
 * test and platform threads. Drives are keyed by "/dev/<name>", the real device path, not by a
 * path inside the temporary folder.
 */
#include "support/FakeSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace tavro::test {

using DriveStatus = platform::OpticalDeviceAccess::DriveStatus;

// State of one simulated drive. Only successful opens are counted, and notReadyAnswers falls by
// one with each of them until it reaches zero.
struct FakeSystem::Drive {
    DriveStatus status = DriveStatus::discOK;
    int notReadyAnswers = 0;
    bool unavailable = false;
    int opens = 0;
};

struct FakeSystem::Devices : platform::OpticalDeviceAccess {
    // Mutable, like the map, because withDrive is const in the interface yet has to count opens
    // and use up the "not ready" answers.
    mutable std::mutex mutex;
    mutable std::map<QString, Drive> drives; // by device path

    // Returns false without running the callback when the drive is unknown or unavailable.
    bool withDrive(const QString &devicePath, const std::function<void(DriveStatus)> &whileOpen) const override {
        DriveStatus status;
        {
            std::lock_guard lock(mutex);
            auto it = drives.find(devicePath);
            if (it == drives.end() || it->second.unavailable)
                return false;
            ++it->second.opens;
            // Pending "not ready" answers hide the stored status: after becomeReadyAfter(name, 2)
            // two opens report notReady and the third reports the real status.
            status = it->second.notReadyAnswers > 0 ? (--it->second.notReadyAnswers, DriveStatus::notReady) : it->second.status;
        }
        // Called with the lock released, so the callback may use eject(), opens() and the like
        // without deadlock. It gets the status as it was at the open.
        whileOpen(status);
        return true;
    }
};

namespace {

// Spaces separate the fields of mountinfo, so these four characters are written as a backslash and
// three octal digits: a space (32) becomes \040, a tab (9) \011. Other UTF-8 bytes pass unchanged.
QByteArray escape(const QString &field) {
    QByteArray out;
    for (char c : field.toUtf8()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += QByteArray("\\") + QByteArray::number(int(uchar(c)), 8).rightJustified(3, '0');
        else
            out += c;
    }
    return out;
}

// Creates missing parent folders and replaces old content. A failure ends the process, so callers
// have nothing to check.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("FakeSystem: cannot write %s", qPrintable(path));
}

// QFile::link does not replace an existing file, hence the removal first. A relative target is
// resolved from the link's own folder and need not exist.
void link(const QString &target, const QString &at) {
    QDir().mkpath(QFileInfo(at).absolutePath());
    QFile::remove(at);
    if (!QFile::link(target, at))
        qFatal("FakeSystem: cannot link %s", qPrintable(at));
}

} // namespace

FakeSystem::FakeSystem() : devices_(std::make_shared<Devices>()) {
    QDir().mkpath(sysRoot());
    QDir().mkpath(devRoot() + QStringLiteral("/disk/by-uuid"));
    // Puts the table in place with just the root file system, so it can be read before any mount
    // is added.
    writeMountInfo();
    platform::SystemRoots roots;
    roots.mountInfo = dir_.file(QStringLiteral("mountinfo"));
    roots.sys = sysRoot();
    roots.dev = devRoot();
    roots.devices = devices_;
    // Installed after the folders and the table exist. As the last declared member, scope_ is also
    // destroyed first, before the temporary folder.
    scope_ = std::make_unique<platform::ScopedSystem>(roots);
}

FakeSystem::~FakeSystem() = default;

QString FakeSystem::sysRoot() const { return dir_.file(QStringLiteral("sys")); }
QString FakeSystem::devRoot() const { return dir_.file(QStringLiteral("dev")); }

void FakeSystem::addMount(const QString &mountPoint, const QString &fsType, const QString &source, MountOptions options) {
    // Only 0:0 asks for a fresh number: the first such mount gets 0:50, the next 0:51. With a
    // major of 8, a minor of 0 is kept as it is.
    const unsigned minor = options.major == 0 && options.minor == 0 ? nextMinor_++ : options.minor;
    const int id = nextMountID_++;
    // The parent ID 1 is that of the root line. A first mount at "/media/My CD" reads: 100 1 0:50
    // / /media/My\040CD rw,relatime shared:100 - fuse.cddafs /dev/sr0 rw
    mountInfo_ += QByteArray::number(id) + " 1 " + QByteArray::number(options.major) + ":" + QByteArray::number(minor) +
                  " " + escape(options.root) + " " + escape(mountPoint) + " rw,relatime shared:" + QByteArray::number(id) +
                  " - " + escape(fsType) + " " + escape(source) + " " + escape(options.superOptions) + "\n";
    writeMountInfo();
}

void FakeSystem::mountAudioCD(const QString &mountPoint, const QString &drive) {
    addMount(mountPoint, QStringLiteral("fuse.cddafs"), QStringLiteral("/dev/") + drive);
}

void FakeSystem::unmount(const QString &mountPoint) {
    QByteArray kept;
    for (const QByteArray &line : mountInfo_.split('\n')) {
        // The final line break leaves an empty last piece, which would otherwise add a blank line
        // on each unmount.
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(' ');
        // Field 4, counted from zero, is the mount point, compared in its escaped form. Lines too
        // short to have one are kept.
        if (fields.size() > 4 && fields[4] == escape(mountPoint))
            continue;
        kept += line + "\n";
    }
    mountInfo_ = kept;
    writeMountInfo();
}

void FakeSystem::setMountInfo(const QByteArray &text) {
    mountInfo_ = text;
    writeMountInfo();
}

void FakeSystem::writeMountInfo() {
    // The real table always has the root file system first.
    const QByteArray root = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    // Text that begins with "1 0 " brings its own root line and is written as it is; anything
    // else, malformed text included, gets the root line in front. mountInfo_ itself is not
    // changed.
    writeFile(dir_.file(QStringLiteral("mountinfo")), mountInfo_.startsWith("1 0 ") ? mountInfo_ : root + mountInfo_);
}

// Makes only the two links, not the entries in dev and sys/block that they point to.
void FakeSystem::addBlockDevice(const QString &name, unsigned major, unsigned minor, const QString &uuid) {
    link(QStringLiteral("../../") + name, devRoot() + QStringLiteral("/disk/by-uuid/") + uuid);
    link(QStringLiteral("../../block/") + name, sysRoot() + QStringLiteral("/dev/block/%1:%2").arg(major).arg(minor));
}

void FakeSystem::addDrive(const QString &name, const QString &vendor, const QString &model) {
    const QString device = sysRoot() + QStringLiteral("/block/") + name + QStringLiteral("/device/");
    writeFile(device + QStringLiteral("vendor"), vendor.toUtf8() + "\n");
    writeFile(device + QStringLiteral("model"), model.toUtf8() + "\n");
    {
        std::lock_guard lock(devices_->mutex);
        // Adding a name again starts over with a new Drive, its open count back at zero. The lock
        // must end with this block because insert() takes it again.
        devices_->drives[QStringLiteral("/dev/") + name] = Drive();
    }
    insert(name);
}

void FakeSystem::eject(const QString &name) {
    std::lock_guard lock(devices_->mutex);
    devices_->drives[QStringLiteral("/dev/") + name].status = DriveStatus::trayOpen;
}

// Sets the count rather than adding to it, so 0 cancels answers still pending.
void FakeSystem::becomeReadyAfter(const QString &name, int answers) {
    std::lock_guard lock(devices_->mutex);
    devices_->drives[QStringLiteral("/dev/") + name].notReadyAnswers = answers;
}

// Starts from the installed roots so that the paths and devices stay the same and only the wait
// changes.
void FakeSystem::setReadyWait(std::chrono::milliseconds wait) {
    platform::SystemRoots roots = platform::system();
    roots.readyWait = wait;
    platform::setSystem(std::move(roots));
}

void FakeSystem::insert(const QString &name) {
    {
        std::lock_guard lock(devices_->mutex);
        devices_->drives[QStringLiteral("/dev/") + name].status = DriveStatus::discOK;
    }
    // One counter serves all drives, so no two insertions share a number: the first addDrive
    // writes 7, and an eject followed by an insert makes it 8. eject() leaves the old number in
    // the file.
    writeDiskSequence(name, nextSequence_++);
}

void FakeSystem::setUnavailable(const QString &name, bool unavailable) {
    std::lock_guard lock(devices_->mutex);
    devices_->drives[QStringLiteral("/dev/") + name].unavailable = unavailable;
}

// Reads the number back from the fake sysfs. 0 means there is no such file, as numbers handed out
// start at 7.
quint64 FakeSystem::diskSequence(const QString &name) const {
    QFile file(sysRoot() + QStringLiteral("/block/") + name + QStringLiteral("/diskseq"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toULongLong();
}

int FakeSystem::opens(const QString &name) const {
    std::lock_guard lock(devices_->mutex);
    // Looked up with find, since indexing the map would create a drive for an unknown name.
    auto it = devices_->drives.find(QStringLiteral("/dev/") + name);
    return it == devices_->drives.end() ? 0 : it->second.opens;
}

void FakeSystem::writeDiskSequence(const QString &name, quint64 value) {
    writeFile(sysRoot() + QStringLiteral("/block/") + name + QStringLiteral("/diskseq"), QByteArray::number(value) + "\n");
}

} // namespace tavro::test
