/*
 * Reads, creates, replaces, copies and renames files through raw Linux system calls, turning a
 * failed call into an exception that carries its errno. Reads end in one bounded loop that works
 * on an open descriptor, and transfers go through two retry loops that serve both the file
 * position and explicit offsets. Whole-file writes and the copying fallback for hard links share
 * one pattern: fill a hidden temporary file in the target's folder, sync it, close it, then rename
 * it. The naming of those files is shared with the cleanup, which recognises leftovers by it.
 * Leftover removal and the private folder check report through their return values instead.
 */
#include "common/SafeFile.h"

#include "common/Errors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
// The kernel's own value for the flag, for C library headers that don't define it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tavro {

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

// The descriptor passed in must not be the one already held, which would be closed and then kept.
// The result of close is dropped, so writers that need to hear of a late write error call sync
// first.
void FileDescriptor::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace SafeFile {

static QByteArray encode(const QString &path) { return QFile::encodeName(path); }

// The size from fstat only gives an early refusal and a first buffer size; the bytes actually read
// decide. With a limit of 10,000 and a file of 5,000 bytes, the buffer starts at 5,001, so the
// read after the last byte returns 0 without growing it. If the file grows meanwhile, the buffer
// doubles up to 10,001 bytes, and filling that proves the file is over the limit.
QByteArray readBoundedFrom(int fd, qint64 limit) {
    struct stat st {};
    PosixError::check(::fstat(fd, &st));
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL);
    if (st.st_size > limit)
        throw PosixError(EFBIG);
    QByteArray bytes;
    const qint64 capacity = limit + 1;
    // At least 4096 bytes, as some regular files, such as those in /proc, report size 0 yet have
    // content.
    bytes.resize(static_cast<qsizetype>(std::min<qint64>(capacity, std::max<qint64>(st.st_size + 1, 4096))));
    qint64 total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() >= capacity)
                break;
            bytes.resize(static_cast<qsizetype>(std::min<qint64>(capacity, bytes.size() * 2)));
        }
        const ssize_t n = ::read(fd, bytes.data() + total, static_cast<size_t>(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno);
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total > limit)
        throw PosixError(EFBIG);
    bytes.truncate(static_cast<qsizetype>(total));
    return bytes;
}

// Callers pass the result of open directly, so errno still belongs to that call when the
// descriptor is negative.
static QByteArray readBoundedOpen(int fd, qint64 limit) {
    if (fd < 0)
        throw PosixError(errno);
    FileDescriptor owned(fd);
    return readBoundedFrom(owned.get(), limit);
}

QByteArray readBounded(const QString &path, qint64 limit) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat could
    // refuse it.
    return readBoundedOpen(::open(encode(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), limit);
}

QByteArray readBoundedAt(int directoryFd, const QString &name, qint64 limit) {
    return readBoundedOpen(::openat(directoryFd, encode(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK),
                           limit);
}

FileDescriptor createExclusive(const QString &path, mode_t mode) {
    return createExclusiveAt(AT_FDCWD, path, mode);
}

FileDescriptor createExclusiveAt(int directoryFd, const QString &name, mode_t mode) {
    int fd = ::openat(directoryFd, encode(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw PosixError(errno);
    return FileDescriptor(fd);
}

// offset < 0: at the file position.
static void writeLoop(int fd, const char *data, qint64 size, qint64 offset) {
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, static_cast<size_t>(size))
                                     : ::pwrite(fd, data, static_cast<size_t>(size), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno);
        }
        // Zero bytes written for a non-empty request is no progress; retrying could loop forever.
        if (n == 0)
            throw PosixError(EIO);
        data += n;
        size -= n;
        if (offset >= 0)
            offset += n;
    }
}

// Only a read of 0 bytes ends the loop early, so a count below size means end of file, not a short
// read. Callers rely on this to detect the end.
static qint64 readLoop(int fd, char *data, qint64 size, qint64 offset) {
    qint64 total = 0;
    while (total < size) {
        const ssize_t n = offset < 0 ? ::read(fd, data + total, static_cast<size_t>(size - total))
                                     : ::pread(fd, data + total, static_cast<size_t>(size - total),
                                               static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno);
        }
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

void writeAll(int fd, const char *data, qint64 size) { writeLoop(fd, data, size, -1); }
qint64 readFully(int fd, char *data, qint64 size) { return readLoop(fd, data, size, -1); }

void writeAllAt(int fd, const char *data, qint64 size, qint64 offset) {
    // A negative offset means "at the file position" to writeLoop, so letting one through would
    // write in the wrong place instead of failing.
    if (offset < 0)
        throw PosixError(EINVAL);
    writeLoop(fd, data, size, offset);
}

qint64 readFullyAt(int fd, char *data, qint64 size, qint64 offset) {
    if (offset < 0)
        throw PosixError(EINVAL);
    return readLoop(fd, data, size, offset);
}

void sync(int fd) { PosixError::check(::fsync(fd)); }

namespace {

// writeAtomically's temporary file: "." + the target's name + this, whose X's mkostemp replaces.
constexpr QLatin1String atomicWriteSuffix(".tmp-XXXXXX");
// Must match the number of X's in the suffix above: 11 characters, 5 of them fixed and 6 random.
constexpr qsizetype atomicWriteRandomCharacters = 6;

} // namespace

void writeAtomically(const QString &path, const QByteArray &bytes, mode_t mode) {
    const QFileInfo info(path);
    // The temporary file sits beside the target because rename works only within one file system.
    // For /a/list.json the pattern is /a/.list.json.tmp-XXXXXX, and mkostemp writes the final name
    // into this buffer.
    QByteArray pattern = encode(info.absolutePath() + QLatin1String("/.") + info.fileName() + atomicWriteSuffix);
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        throw PosixError(errno);
    FileDescriptor file(fd);
    try {
        // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly,
        // unaffected by the umask.
        PosixError::check(::fchmod(fd, mode));
        writeAll(fd, bytes);
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an incomplete file.
        sync(fd);
        file.reset();
        PosixError::check(::rename(pattern.constData(), encode(path).constData()));
    } catch (...) {
        // Does nothing if the file was already closed before a failed rename. The exception in
        // flight already holds its errno, so the cleanup can't change the reported error.
        file.reset();
        ::unlink(pattern.constData());
        throw;
    }
}

namespace {

// A copy of the file at `path` under `alias`, for file systems without hard links.
void copyExclusive(const QString &path, const QString &alias) {
    const QByteArray from = encode(path);
    const QByteArray to = encode(alias);
    const int fd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) {
        // A symbolic link: the same link again; symlink() never replaces a name.
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
        // readlink cuts a long target silently and adds no terminator, so a result that fills the
        // buffer may be incomplete and is refused.
        if (n < 0 || n >= target.size())
            throw PosixError(n < 0 ? errno : ENAMETOOLONG);
        target.truncate(n);
        PosixError::check(::symlink(target.constData(), to.constData()));
        return;
    }
    if (fd < 0)
        throw PosixError(errno);
    FileDescriptor source(fd);
    struct stat info {};
    PosixError::check(::fstat(fd, &info));
    if (!S_ISREG(info.st_mode))
        throw PosixError(EPERM);
    const QFileInfo target(path);
    QByteArray temporary = encode(target.absolutePath() + QLatin1String("/.") + target.fileName() + atomicWriteSuffix);
    FileDescriptor copy(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!copy.isValid())
        throw PosixError(errno);
    try {
        // Carries over the permission bits only; set-user-ID, set-group-ID and sticky bits are
        // dropped.
        PosixError::check(::fchmod(copy.get(), info.st_mode & 0777));
        QByteArray buffer(256 * 1024, Qt::Uninitialized);
        for (;;) {
            // A partly filled buffer marks the end: 600,000 bytes arrive as 262,144, 262,144 and
            // 75,712. A file that is an exact multiple of the buffer takes one more pass that
            // writes nothing.
            const qint64 n = readFully(source.get(), buffer.data(), buffer.size());
            writeAll(copy.get(), buffer.constData(), n);
            if (n < buffer.size())
                break;
        }
        sync(copy.get());
        copy.reset();
        // An existing alias makes this throw EEXIST, and the handler below then removes the
        // temporary copy.
        if (renameExclusive(AT_FDCWD, QFile::decodeName(temporary), AT_FDCWD, alias) == RenameResult::notSupported) {
            // No exclusive rename either: only this program writes these names.
            struct stat existing {};
            if (::lstat(to.constData(), &existing) == 0)
                throw PosixError(EEXIST);
            PosixError::check(::rename(temporary.constData(), to.constData()));
        }
    } catch (...) {
        copy.reset();
        ::unlink(temporary.constData());
        throw;
    }
}

} // namespace

bool linkOrCopyExclusive(const QString &path, const QString &alias) {
    bool linked = true;
    // Flag 0 makes linkat link a symbolic link itself rather than the file it points to.
    if (::linkat(AT_FDCWD, encode(path).constData(), AT_FDCWD, encode(alias).constData(), 0) != 0) {
        const int error = errno;
        // Only errors that mean no hard link can be made here lead to a copy; others, such as
        // EEXIST or ENOENT, are reported.
        if (error != EPERM && error != EOPNOTSUPP && error != ENOTSUP && error != ENOSYS && error != EMLINK)
            throw PosixError(error);
        copyExclusive(path, alias);
        linked = false;
    }
    // A folder that cannot be synced (some file systems refuse it) has nothing more to do.
    FileDescriptor folder(::open(encode(QFileInfo(alias).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isValid())
        ::fsync(folder.get());
    return linked;
}

// The exact length is checked first, so the parts compared below can't overlap. For the target
// list.json a name must have 1 + 9 + 11 = 21 characters, as .list.json.tmp-a1B2c3 has.
bool isAtomicWriteLeftover(const QString &name, const QString &target) {
    const qsizetype suffix = atomicWriteSuffix.size();
    if (target.isEmpty() || name.size() != 1 + target.size() + suffix || !name.startsWith(QLatin1Char('.')) ||
        QStringView(name).mid(1, target.size()) != target)
        return false;
    const QStringView tail = QStringView(name).right(suffix);
    if (!tail.startsWith(atomicWriteSuffix.chopped(atomicWriteRandomCharacters)))
        return false;
    for (const QChar c : tail.right(atomicWriteRandomCharacters))
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

int removeAtomicWriteLeftovers(const QString &folder, const QStringList &targets) {
    FileDescriptor directory(::open(encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isValid())
        return 0;
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and the
    // original stays open for the removals.
    const int listing = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return 0;
    DIR *entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return 0;
    }
    // Names are collected before anything is removed, so the folder doesn't change under the
    // listing. They are kept as raw bytes, so that unlinkat gets exactly the name that was listed.
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(entries)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (std::any_of(targets.begin(), targets.end(),
                        [&name](const QString &target) { return isAtomicWriteLeftover(name, target); }))
            names.push_back(QByteArray(entry->d_name));
    }
    ::closedir(entries);
    int removed = 0;
    for (const QByteArray &name : names) {
        struct stat info {};
        // Entries that have vanished or aren't regular files are skipped; a symbolic link is
        // judged as itself.
        if (::fstatat(directory.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlinkat(directory.get(), name.constData(), 0) == 0)
            ++removed;
    }
    return removed;
}

RenameResult renameExclusive(int fromDirFd, const QString &fromName, int toDirFd, const QString &toName) {
    // Called by number, which needs no renameat2 wrapper in the C library.
    const long r = ::syscall(SYS_renameat2, fromDirFd, encode(fromName).constData(), toDirFd,
                             encode(toName).constData(), RENAME_NOREPLACE);
    if (r == 0)
        return RenameResult::renamed;
    const int error = errno;
    if (error == EINVAL || error == ENOTSUP || error == ENOSYS)
        return RenameResult::notSupported;
    throw PosixError(error);
}

RenameResult renameExclusive(const QString &from, const QString &to) {
    return renameExclusive(AT_FDCWD, from, AT_FDCWD, to);
}

// An existing folder is accepted by mkdir's EEXIST and must then pass the same checks as a new
// one. lstat describes the name itself, so a link to a suitable folder is still refused.
std::optional<QString> makePrivateFolder(const QString &path) {
    const QByteArray folder = encode(path);
    if (path.isEmpty() || (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST))
        return QStringLiteral("can’t be created (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat file {};
    if (::lstat(folder.constData(), &file) != 0)
        return QStringLiteral("can’t be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(file.st_mode))
        return QStringLiteral("is a link");
    if (!S_ISDIR(file.st_mode))
        return QStringLiteral("is not a folder");
    if (file.st_uid != ::geteuid())
        return QStringLiteral("belongs to another user");
    // Any group or other permission bit refuses the folder: 0750 leaves 050 under this mask, 0700
    // leaves 0.
    if ((file.st_mode & 077) != 0)
        return QStringLiteral("is open to other users");
    return std::nullopt;
}

// Works on the text of the path, taking a relative one from the current folder: /a/b/../c/ becomes
// /a/c. Symbolic links aren't resolved and the file need not exist.
QString canonicalPath(const QString &path) {
    QString clean = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    return clean;
}

} // namespace SafeFile
} // namespace tavro
