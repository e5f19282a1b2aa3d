/*
 * Derives a stable identifier for a mount by matching its block device against the links in
 * disk/by-uuid, or by hashing what describes the mount. uuid() first rules out pseudo file
 * systems, then asks blockDeviceUUID(), which compares the kernel names from deviceNames() with
 * the link targets. Paths start from the roots given by system(), so the lookup follows a
 * relocated /sys or /dev.
 */
#include "platform/Volumes.h"

#include "platform/LinuxSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <set>

namespace tavro::platform::Volumes {

namespace {

// Fixed namespace of the substitute UUIDs; changing it would orphan journal entries.
const QUuid substituteNamespace(QStringLiteral("{3b0f6c52-8e1d-4a7b-9c45-d2a61f0e7b38}"));

QString upperUUID(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

QString substitute(const QStringList &parts) {
    // The NUL separator cannot occur in a path, so "a", "bc" and "ab", "c" hash differently. The
    // order and number of parts are part of the identity: changing them changes the UUIDs.
    return upperUUID(QUuid::createUuidV5(substituteNamespace, parts.join(QChar(0)).toUtf8()));
}

// The kernel names of the mount's block device: from its device number, and from its source.
std::set<QString> deviceNames(const Mount &mount) {
    const SystemRoots roots = system();
    std::set<QString> names;
    const QString byNumber = roots.sys + QStringLiteral("/dev/block/%1:%2").arg(mount.major).arg(mount.minor);
    const QFileInfo numberLink(byNumber);
    // The link for 8:1 typically ends in a name such as sda1. Some file systems, Btrfs among them,
    // report a device number without such an entry, so the source is examined as well.
    if (numberLink.isSymLink())
        names.insert(QFileInfo(numberLink.symLinkTarget()).fileName());
    if (mount.source.startsWith(QLatin1String("/dev/"))) {
        const QString inDev = roots.dev + mount.source.mid(4);
        // Resolving turns an alias such as /dev/mapper/home into its kernel name, for example
        // dm-0. A path that does not exist resolves to nothing, and its own last part is used.
        const QString resolved = QFileInfo(inDev).canonicalFilePath();
        names.insert(QFileInfo(resolved.isEmpty() ? inDev : resolved).fileName());
    }
    names.erase(QString());
    return names;
}

} // namespace

bool isPseudoFileSystem(const QString &fsType) {
    static const std::set<QString> pseudo = {
        QStringLiteral("proc"),       QStringLiteral("sysfs"),      QStringLiteral("cgroup"),
        QStringLiteral("cgroup2"),    QStringLiteral("devpts"),     QStringLiteral("devtmpfs"),
        QStringLiteral("mqueue"),     QStringLiteral("debugfs"),    QStringLiteral("tracefs"),
        QStringLiteral("securityfs"), QStringLiteral("pstore"),     QStringLiteral("bpf"),
        QStringLiteral("configfs"),   QStringLiteral("fusectl"),    QStringLiteral("hugetlbfs"),
        QStringLiteral("autofs"),     QStringLiteral("binfmt_misc"), QStringLiteral("efivarfs"),
        QStringLiteral("nsfs"),       QStringLiteral("rpc_pipefs"), QStringLiteral("selinuxfs"),
    };
    return pseudo.count(fsType) > 0;
}

std::optional<QString> blockDeviceUUID(const Mount &mount) {
    const std::set<QString> names = deviceNames(mount);
    if (names.empty())
        return std::nullopt;
    const QDir byUUID(system().dev + QStringLiteral("/disk/by-uuid"));
    // QDir::System is needed because the links lead to device nodes, which Qt leaves out of a
    // listing otherwise. Sorting by name makes the choice repeatable when several links match.
    const QFileInfoList entries = byUUID.entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink())
            continue;
        if (names.count(QFileInfo(entry.symLinkTarget()).fileName()))
            return entry.fileName().toUpper();
    }
    return std::nullopt;
}

std::optional<QString> uuid(const Mount &mount) {
    if (isPseudoFileSystem(mount.fsType))
        return std::nullopt;
    if (const auto own = blockDeviceUUID(mount)) {
        // A UUID names the whole file system, so only a mount of its root may use it directly.
        if (mount.root == QLatin1String("/"))
            return own;
        // A folder of that file system mounted on its own (bind mount, subvolume).
        return substitute({QStringLiteral("folder"), *own, mount.root});
    }
    // Several tmpfs mounts can agree in type, source and root; the mount point tells them apart.
    return substitute({QStringLiteral("mount"), mount.fsType, mount.source, mount.root, mount.mountPoint});
}

} // namespace tavro::platform::Volumes
