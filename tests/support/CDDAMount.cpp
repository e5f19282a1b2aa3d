/*
 * Gives tests simulated CD drives that a separate tavro-cddafs process can see too, and finds,
 * kills and unmounts such processes and their mounts. Drives are attached in this process and also
 * written to a JSON file whose path travels in an environment variable, which a child inherits
 * when it starts. The mount helpers take their facts from the system, /proc and the mount table,
 * so they also work for mounts this code did not start.
 */
#include "support/CDDAMount.h"

#include "platform/MountTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QProcess>
#include <QThread>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <csignal>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavro::test {

bool fuseAvailable(QString *why) {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("FUSE is not available here (/dev/fuse: %1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

QString cddafsProgram() {
    QString folder = qEnvironmentVariable("TAVRO_BUILD_DIR");
    if (folder.isEmpty()) // run by hand: the test programs are built beside it
        folder = QCoreApplication::applicationDirPath();
    return folder + QStringLiteral("/tavro-cddafs");
}

SimulatedDrives::SimulatedDrives() : previous_(qgetenv("TAVRO_SIMULATED_DRIVES")) {
    static QTemporaryDir folder; // outlives every SimulatedDrives of this process
    // The object's address keeps the files of objects alive at the same time apart.
    file_ = folder.filePath(QStringLiteral("drives-%1.json").arg(quintptr(this)));
}

// The variable goes back to what it was at construction, so nested objects must end in reverse
// order. An empty earlier value is treated as unset.
SimulatedDrives::~SimulatedDrives() {
    for (const QString &device : order_)
        SimulatedCDDrive::detach(device);
    if (previous_.isEmpty())
        qunsetenv("TAVRO_SIMULATED_DRIVES");
    else
        qputenv("TAVRO_SIMULATED_DRIVES", previous_);
    QFile::remove(file_);
}

QString SimulatedDrives::add(const SimulatedCDDrive::Disc &disc, const SimulatedCDDrive::Settings &settings) {
    // Drive numbers no real drive has, unique among processes running at the same time.
    const QString device = QStringLiteral("/dev/sr%1").arg(qint64(::getpid()) * 100 + order_.size() + 1000000000);
    Entry entry{disc, settings, std::make_shared<SimulatedCDDrive>(disc, settings)};
    SimulatedCDDrive::attach(device, entry.drive);
    drives_.emplace(device, std::move(entry));
    order_.push_back(device);
    // The drive must be described before a child starts: the variable reaches a process just once,
    // at its start.
    describe();
    return device;
}

std::shared_ptr<SimulatedCDDrive> SimulatedDrives::drive(const QString &device) const {
    auto found = drives_.find(device);
    return found == drives_.end() ? nullptr : found->second.drive;
}

QStringList SimulatedDrives::devices() const { return order_; }

// Rewrites the whole list each time, in the order the drives were added, and closes the file
// before the variable names it.
void SimulatedDrives::describe() const {
    QJsonArray list;
    for (const QString &device : order_) {
        const Entry &entry = drives_.at(device);
        list.append(QJsonObject{{QStringLiteral("path"), device},
                                {QStringLiteral("disc"), entry.disc.toJson()},
                                {QStringLiteral("settings"), entry.settings.toJson()}});
    }
    QFile file(file_);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("drives"), list}}).toJson());
    file.close();
    qputenv("TAVRO_SIMULATED_DRIVES", QFile::encodeName(file_));
}

namespace {

// The tavro-cddafs process serving a folder, or 0.
pid_t programServing(const QString &device, const QString &mountPoint) {
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric)
            continue;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Each argument in cmdline ends with a NUL, so the split yields an extra empty last item.
        // For "tavro-cddafs /dev/sr1 /mnt" there are four items, with the device at size - 3 and
        // the mount point at size - 2. Counting from the end lets options stand before them.
        const QList<QByteArray> arguments = file.readAll().split('\0');
        if (arguments.size() >= 3 && arguments[0].endsWith("tavro-cddafs") &&
            arguments[arguments.size() - 3] == QFile::encodeName(device) &&
            arguments[arguments.size() - 2] == QFile::encodeName(mountPoint))
            return pid;
    }
    return 0;
}

} // namespace

bool isAbandoned(const QString &mountPoint) {
    // statfs always reaches the program; stat may be answered from the kernel's attribute cache.
    struct statfs st {};
    // Just ENOTCONN counts: a folder that does not exist fails with another error and is not
    // abandoned.
    return ::statfs(QFile::encodeName(mountPoint).constData(), &st) != 0 && errno == ENOTCONN;
}

bool killServingProgram(const QString &device, const QString &mountPoint) {
    const pid_t pid = programServing(device, mountPoint);
    // 0 means no program was found, and passing it to kill() would signal this process's own
    // group.
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
        return false;
    return waitUntil([&] { return isAbandoned(mountPoint); });
}

QStringList cddaMountsBelow(const QString &folder) {
    QStringList result;
    // The slash keeps siblings apart: below "/tmp/a", "/tmp/a/x" counts and "/tmp/ab" does not.
    for (const auto &mount : platform::MountTable::read())
        if (mount.fsType == QLatin1String("fuse.cddafs") &&
            (mount.mountPoint == folder || mount.mountPoint.startsWith(folder + QLatin1Char('/'))))
            result.push_back(mount.mountPoint);
    return result;
}

MountCleanup::~MountCleanup() {
    // Deepest first, each as often as it is stacked.
    for (int round = 0; round < 10; ++round) {
        // The table is read again each round, since removing a mount can leave another on the same
        // folder. The limit of ten rounds ends the loop when a mount cannot be removed.
        QStringList left = cddaMountsBelow(folder_);
        if (left.isEmpty())
            return;
        // A nested mount's path is longer than that of the one containing it, so sorting by length
        // puts inner mounts first.
        std::sort(left.begin(), left.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        // umount2 needs privileges an ordinary user lacks; fusermount3 is the way for that user to
        // detach their own FUSE mounts. Both detach lazily, so a folder still in use does not
        // block the clean-up.
        for (const QString &mountPoint : left)
            if (::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH) != 0)
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint});
    }
}

} // namespace tavro::test
