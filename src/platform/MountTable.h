#pragma once
// The mount table from /proc/self/mountinfo (see proc(5)): one Mount per line, in the kernel's order
// (a mount listed later at the same mount point lies on top of the earlier one).
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tavro::platform {

struct Mount {
    int id = 0;
    int parentID = 0;
    unsigned major = 0;
    unsigned minor = 0;
    QString root;         // the mount's root within its file system ("/" unless a bind mount)
    QString mountPoint;   // octal escapes decoded
    QString options;      // per-mount options
    QString fsType;       // "ext4", "tmpfs", "fuse.cddafs" ...
    QString source;       // "/dev/sda1", "/dev/sr0", "tmpfs" ...
    QString superOptions;

    bool operator==(const Mount &other) const = default;
};

namespace MountTable {

// Decodes the kernel's octal escapes (\040 space, \011 tab, \012 newline, \134 backslash, any
// \ooo) and reads the result as UTF-8.
QString decodeField(QByteArrayView field);
// Parses mountinfo text; malformed lines are skipped.
std::vector<Mount> parse(const QByteArray &text);
// The current table from system().mountInfo; empty when it cannot be read.
std::vector<Mount> read();
// The mount that holds path (an absolute path; symbolic links are resolved when the path exists):
// the deepest mount point that equals the path or is an ancestor of it, the topmost one of a
// stack. None when no mount holds it.
std::optional<Mount> holding(const std::vector<Mount> &table, const QString &path);
// The user a FUSE mount belongs to ("user_id=" of its super options); none when it names none.
std::optional<unsigned> fuseUser(const Mount &mount);
// False for a FUSE mount of another user: without allow_other only its owner may look into it.
bool isOwnFuseMount(const Mount &mount);

} // namespace MountTable
} // namespace tavro::platform
