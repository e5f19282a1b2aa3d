#pragma once
// Safe file I/O. All failures are PosixError with the errno that explains them.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace tavro {

// Owns one file descriptor; closes it on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

namespace SafeFile {

// Reads a whole file only if it is a regular file reached without following a symbolic link at
// its last component, and at most `limit` bytes long. Opens with O_NOFOLLOW, checks with fstat
// and reads at most limit+1 bytes from that same descriptor.
// Errors: ELOOP (a symbolic link), EFTYPE-like EINVAL (not a regular file), EFBIG (over the limit),
// and whatever open/read report (ENOENT, EACCES, EIO...).
QByteArray readBounded(const QString &path, qint64 limit);
// The same, relative to an open directory.
QByteArray readBoundedAt(int directoryFd, const QString &name, qint64 limit);
// The same, from an already open descriptor (fstat, then read from the current position).
QByteArray readBoundedFrom(int fd, qint64 limit);

// Creates a new file (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, write-only); fails with EEXIST when
// anything at all exists at the path, a dangling symbolic link included.
FileDescriptor createExclusive(const QString &path, mode_t mode = 0644);
FileDescriptor createExclusiveAt(int directoryFd, const QString &name, mode_t mode = 0644);

// Writes all bytes to fd (retrying short writes and EINTR).
void writeAll(int fd, const char *data, qint64 size);
inline void writeAll(int fd, const QByteArray &bytes) { writeAll(fd, bytes.constData(), bytes.size()); }
// Reads up to size bytes (retrying EINTR and short reads); returns the count, smaller at end of file.
qint64 readFully(int fd, char *data, qint64 size);
// The same at a file offset (pwrite/pread); the file position is not used.
void writeAllAt(int fd, const char *data, qint64 size, qint64 offset);
inline void writeAllAt(int fd, const QByteArray &bytes, qint64 offset) { writeAllAt(fd, bytes.constData(), bytes.size(), offset); }
qint64 readFullyAt(int fd, char *data, qint64 size, qint64 offset);
// fsync, throwing on failure.
void sync(int fd);

// Replaces the file at path with bytes: written to a temporary file in the same folder, fsynced,
// then renamed over the target (a symbolic link at the target is replaced, never followed).
// The temporary file is removed on failure.
void writeAtomically(const QString &path, const QByteArray &bytes, mode_t mode = 0644);

// Whether a file name is one of writeAtomically's temporary files for the file named `target`:
// "." + target + ".tmp-" + six ASCII letters or digits (what mkostemp puts in).
bool isAtomicWriteLeftover(const QString &name, const QString &target);
// Removes the temporary files that interrupted writeAtomically calls to the files named
// `targets` left in `folder`: regular files of that name pattern only, nothing below it, no link
// followed; files of the same shape for other names are the user's and stay. The caller makes
// sure that no atomic write into the folder is running (a write's own temporary file would go).
// Returns how many were removed; a folder that cannot be listed removes nothing. Never throws.
int removeAtomicWriteLeftovers(const QString &folder, const QStringList &targets);

enum class RenameResult { renamed, notSupported };
// renameat2 with RENAME_NOREPLACE: never replaces anything. EEXIST when the target exists.
// Returns notSupported (and renames nothing) when the file system or kernel cannot do it
// (EINVAL, ENOTSUP, ENOSYS).
RenameResult renameExclusive(int fromDirFd, const QString &fromName, int toDirFd, const QString &toName);
RenameResult renameExclusive(const QString &from, const QString &to);

// Makes `path` a folder only this user may enter, for files that nobody else may reach or replace
// where anyone can make folders (the temporary folder): created with mode 0700 when missing. It
// serves only while it is a folder, not a link to one, of this user's, closed to everyone else; one
// that someone else made, or that is open to others, is left as it is. Returns nothing when it
// serves, else why not, in words that follow its name ("belongs to another user"). Never throws.
std::optional<QString> makePrivateFolder(const QString &path);

// Gives the file at `path` (a regular file, or a symbolic link, which is not followed) a second
// name `alias` in the same folder without taking it from its own: a hard link; where the file
// system refuses hard links (EPERM, EOPNOTSUPP, ENOSYS, EMLINK), a copy, written to a temporary
// file named as writeAtomically names them, fsynced and then renamed to `alias`. Never replaces
// anything at `alias` (EEXIST). The folder is fsynced afterwards, so that the second name is on
// disk before anything is done to the first. Returns true for a link, false for a copy.
bool linkOrCopyExclusive(const QString &path, const QString &alias);

// Canonical absolute path: QDir::cleanPath of the absolute form, no trailing slash.
QString canonicalPath(const QString &path);

} // namespace SafeFile
} // namespace tavro
