#include "rip/AudioCDRipCleanup.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "model/MusicVolume.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>

#include <cerrno>
#include <climits>
#include <cmath>
#include <coroutine>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tavro {

namespace {

const char disconnectedMessage[] =
    "The destination drive disconnected. Reconnect it to clear the incomplete rip, then choose Rip CD again.";

// A reader takes at most this much of an entry.
constexpr qint64 entryReadLimit = 65536;
// A claims file holds at most 999 names.
constexpr qint64 claimsReadLimit = 1024 * 1024;
// File systems that number inodes afresh each time one is loaded (statfs magic numbers).
constexpr __fsword_t madeUpInodesFAT = 0x4d44;      // msdos, vfat
constexpr __fsword_t madeUpInodesExFAT = 0x2011BAB0;
// Staging folders are shallow; a deeper tree is not ours to walk.
constexpr int maximumDepth = 64;

QByteArray encode(const QString &path) { return QFile::encodeName(path); }

// One operation at a time, in call order. Lives on the thread of the operations (the GUI thread).
class SerialTurns {
public:
    struct Awaiter {
        SerialTurns *turns;
        bool await_ready() noexcept {
            if (turns->busy_)
                return false;
            turns->busy_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) {
            turns->waiting_.push_back({handle, detail::threadContext()});
        }
        void await_resume() noexcept {}
    };

    // Awaited at the start of an operation: resumes once every earlier operation has ended.
    Awaiter next() { return Awaiter{this}; }

    // Ends the current operation's turn and hands it to the oldest waiting one.
    void pass() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        const Waiter waiter = waiting_.front();
        waiting_.pop_front();
        auto handle = waiter.handle;
        QMetaObject::invokeMethod(waiter.context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        QObject *context;
    };
    bool busy_ = false;
    std::deque<Waiter> waiting_;
};

struct Core {
    QString directory;
    AudioCDRipCleanup::Volumes volumes;
    SerialTurns turns;
};

// Passes the turn on when the operation's frame ends, whatever way it ends.
class Turn {
public:
    explicit Turn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~Turn() { core_->turns.pass(); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    std::shared_ptr<Core> core_;
};

// Volume look-ups never fail a journal step: a failure only leaves the value out.
std::optional<QString> volumeIdentity(const Core &core, const QString &path) {
    try {
        return core.volumes.uuid ? core.volumes.uuid(path) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<AudioCDRipCleanup::Volume> mountedVolumes(const Core &core, std::optional<QStringList> paths) {
    try {
        return core.volumes.mounted ? core.volumes.mounted(std::move(paths)) : std::vector<AudioCDRipCleanup::Volume>{};
    } catch (...) {
        return {};
    }
}

bool keepsInodes(const Core &core, int folderFd) {
    try {
        return core.volumes.keepsInodes ? core.volumes.keepsInodes(folderFd) : true;
    } catch (...) {
        return true;
    }
}

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<QUuid> uuidFromText(const QString &text) { return Json::toUuid(QJsonValue(text)); }

// mkdir -p that reports the errno of the step that failed.
void makeFolders(const QString &path) {
    const QStringList parts = SafeFile::canonicalPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        current += QLatin1Char('/') + parts[i];
        const QByteArray native = encode(current);
        struct stat st {};
        if (::stat(native.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw PosixError(ENOTDIR);
            continue;
        }
        if (errno != ENOENT)
            throw PosixError(errno);
        // The journal names destination folders: keep it private to the user.
        if (::mkdir(native.constData(), i + 1 == parts.size() ? 0700 : 0755) != 0) {
            const int error = errno;
            if (error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            throw PosixError(error);
        }
    }
}

// Syncs the names in an open folder to disk; a file system that cannot sync a folder (EINVAL) is
// left as it is. Throws PosixError.
void syncFolder(int folderFd) {
    if (::fsync(folderFd) != 0 && errno != EINVAL)
        throw PosixError(errno);
}

// The names in an open folder, without "." and "..". Throws PosixError.
QStringList listNames(int folderFd) {
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw PosixError(errno);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throw PosixError(error);
    }
    ::rewinddir(dir);
    QStringList names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                throw PosixError(error);
            return names;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        names.push_back(QFile::decodeName(name));
    }
}

// Empties the folder open at `folderFd`, never following a symbolic link and never leaving the
// folder's device (a file system mounted inside is left alone, and the removal fails).
bool emptyFolder(int folderFd, dev_t device, int depth) {
    if (depth > maximumDepth)
        return false;
    QStringList names;
    try {
        names = listNames(folderFd);
    } catch (const PosixError &) {
        return false;
    }
    bool complete = true;
    for (const QString &name : names) {
        const QByteArray native = encode(name);
        struct stat st {};
        if (::fstatat(folderFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                complete = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device)
                return false;
            FileDescriptor child(
                ::openat(folderFd, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!child.isValid() || ::fstat(child.get(), &opened) != 0 || !sameFile(opened, st))
                return false;
            if (!emptyFolder(child.get(), device, depth + 1))
                return false;
            if (::unlinkat(folderFd, native.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return false;
        } else if (::unlinkat(folderFd, native.constData(), 0) != 0 && errno != ENOENT) {
            complete = false;
        }
    }
    return complete;
}

// Removes the staging folder `name` inside the open folder `parentFd`. True when nothing of that
// name is left; false (removing nothing) when the name is not a folder, e.g. a regular file or a
// symbolic link.
bool removeStagingAt(int parentFd, const QString &name) {
    const QByteArray native = encode(name);
    struct stat st {};
    if (::fstatat(parentFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    FileDescriptor folder(::openat(parentFd, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid())
        return errno == ENOENT;
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || !sameFile(opened, st))
        return false;
    if (!emptyFolder(folder.get(), opened.st_dev, 0))
        return false;
    // Remove the name only while it still is the folder that was emptied.
    struct stat now {};
    if (::fstatat(parentFd, native.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!sameFile(now, opened))
        return false;
    return ::unlinkat(parentFd, native.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A relative path that stays below its volume's root.
bool isPlainRelativePath(const QString &path) {
    if (path.isEmpty())
        return true;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    return true;
}

// Opens a candidate destination folder when it passes the tests: a folder (symbolic links
// followed), with the recorded inode number, on the recorded volume.
FileDescriptor openCandidate(const Core &core, const QString &path, const AudioCDRipCleanup::Pending &pending) {
    if (!path.startsWith(QLatin1Char('/')))
        return {};
    const QByteArray native = encode(path);
    FileDescriptor folder(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        return {};
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || !S_ISDIR(opened.st_mode))
        return {};
    if (static_cast<quint64>(opened.st_ino) != pending.inode && keepsInodes(core, folder.get()))
        return {};
    if (volumeIdentity(core, path) != pending.volumeUUID)
        return {};
    // The volume was looked up by path: the path must still lead to the folder that was opened.
    struct stat now {};
    if (::stat(native.constData(), &now) != 0 || !sameFile(now, opened))
        return {};
    return folder;
}

// Opens the destination folder of `pending`: the first candidate that passes openCandidate of the
// connected folder, the folder found by volume identity and relative path, the recorded path.
FileDescriptor findDestination(const Core &core, const AudioCDRipCleanup::Pending &pending,
                               const std::optional<QString> &connected) {
    QStringList candidates;
    if (connected)
        candidates.push_back(*connected);
    // Bookmarks do not exist here; the volume identity and the recorded path find the folder.
    if (pending.volumeUUID && pending.relativePath && isPlainRelativePath(*pending.relativePath)) {
        for (const auto &volume : mountedVolumes(core, std::nullopt)) {
            if (volume.uuid != *pending.volumeUUID)
                continue;
            candidates.push_back(pending.relativePath->isEmpty() ? volume.root
                                                                 : volume.root + QLatin1Char('/') + *pending.relativePath);
            break;
        }
    }
    if (pending.volumeUUID)
        candidates.push_back(pending.destination);

    for (const QString &candidate : candidates) {
        FileDescriptor folder = openCandidate(core, candidate, pending);
        if (folder.isValid())
            return folder;
    }
    return {};
}

QString claimsFileOf(const QString &record) {
    return record.chopped(qsizetype(std::strlen(".json"))) + QLatin1String(".claims");
}

// One JSON array holding the name per line; a line that does not read is skipped.
QStringList decodeClaims(const QByteArray &bytes) {
    QStringList names;
    for (const QByteArray &line : bytes.split('\n')) {
        const QJsonArray array = QJsonDocument::fromJson(line).array();
        if (array.size() == 1 && array.at(0).isString())
            names.push_back(array.at(0).toString());
    }
    return names;
}

// The claimed names of an entry, none without a claims file; nothing when the file cannot be read.
std::optional<QStringList> readClaimsAt(int folderFd, const QString &name) {
    try {
        return decodeClaims(SafeFile::readBoundedAt(folderFd, name, claimsReadLimit));
    } catch (const PosixError &error) {
        if (error.code() == ENOENT)
            return QStringList();
        return std::nullopt;
    }
}

// Gives up a claimed name: removes the folder of that name when it is still empty. True unless
// that could not be decided; a folder with anything in it, or something else of that name, stays.
bool releaseClaimAt(int parentFd, const QString &name) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return true;
    const QByteArray native = encode(name);
    struct stat st {};
    if (::fstatat(parentFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return true;
    // Only an empty folder can go: the kernel refuses any other.
    if (::unlinkat(parentFd, native.constData(), AT_REMOVEDIR) == 0)
        return true;
    return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST;
}

// Removes the staging folder of a rip that did not publish, and the claimed folders it left
// empty. True when nothing of either is left to clean.
bool cleanUpBlocking(const Core &core, const AudioCDRipCleanup::Pending &pending,
                     const std::optional<QString> &connected, const QStringList &claims) {
    try {
        FileDescriptor folder = findDestination(core, pending, connected);
        if (!folder.isValid())
            return false;
        bool released = true;
        for (const QString &name : claims)
            released = releaseClaimAt(folder.get(), name) && released;
        return removeStagingAt(folder.get(), AudioCDRipCleanup::stagingName(pending.id)) && released;
    } catch (...) {
        return false;
    }
}

// Cleans up after the rip of the entry `name` in `folderFd` (AT_FDCWD with a full path will do),
// with the names its claims file holds. True when nothing is left to clean.
bool cleanUpEntryAt(const Core &core, int folderFd, const QString &name, const AudioCDRipCleanup::Pending &pending,
                    const std::optional<QString> &connected) {
    const auto claimed = readClaimsAt(folderFd, claimsFileOf(name));
    return claimed && cleanUpBlocking(core, pending, connected, *claimed);
}

// Deletes the entry `name` in `folderFd` and its claims file. The claims go first: an entry never
// outlives what it would have to clean.
void removeEntryAt(int folderFd, const QString &name) {
    if (::unlinkat(folderFd, encode(claimsFileOf(name)).constData(), 0) == 0 || errno == ENOENT)
        ::unlinkat(folderFd, encode(name).constData(), 0);
}

std::optional<QString> relativePathBelow(const QString &root, const QString &path) {
    const QString cleanRoot = SafeFile::canonicalPath(root);
    if (path != cleanRoot && !path.startsWith(cleanRoot == QLatin1String("/") ? cleanRoot : cleanRoot + QLatin1Char('/')))
        return std::nullopt;
    QString relative = path.mid(cleanRoot.size());
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    while (relative.endsWith(QLatin1Char('/')))
        relative.chop(1);
    return relative;
}

AudioCDRipCleanup::Job registerBlocking(const Core &core, const AudioCDRipDestination &destination) {
    if (!destination.isMounted())
        throw UserFacingError(QString::fromUtf8(disconnectedMessage));

    AudioCDRipCleanup::Pending pending;
    pending.id = QUuid::createUuid();
    pending.destination = destination.url();
    pending.inode = destination.inode();
    pending.volumeUUID = volumeIdentity(core, destination.url());
    const auto volumes = mountedVolumes(core, QStringList{destination.url()});
    if (!volumes.empty())
        pending.relativePath = relativePathBelow(volumes.front().root, destination.url());

    makeFolders(core.directory);
    FileDescriptor folder(::open(encode(core.directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        throw PosixError(errno);
    const QString name = Json::uuidString(pending.id) + QLatin1String(".json");
    const QByteArray nativeName = encode(name);
    const int fd = ::openat(folder.get(), nativeName.constData(),
                            O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw PosixError(errno);
    auto lock = std::make_shared<FileDescriptor>(fd);
    try {
        // Waits only for a recovery that is reading this new (still empty) entry.
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR)
                throw PosixError(errno);
        SafeFile::writeAll(fd, pending.toJson());
        SafeFile::sync(fd);
        // The entry's name must reach the disk before the staging folder does.
        syncFolder(folder.get());
    } catch (...) {
        ::unlinkat(folder.get(), nativeName.constData(), 0);
        lock->reset();
        throw;
    }
    return AudioCDRipCleanup::Job{pending, core.directory + QLatin1Char('/') + name, lock, destination};
}

void finishBlocking(const Core &core, const AudioCDRipCleanup::Job &job, bool needsCleanup) {
    std::optional<QString> connected;
    if (job.destination.isMounted())
        connected = job.destination.url();
    if (!needsCleanup || cleanUpEntryAt(core, AT_FDCWD, job.record, job.pending, connected))
        removeEntryAt(AT_FDCWD, job.record);
    if (job.lock)
        job.lock->reset();
}

void recoverEntry(const Core &core, int folderFd, const QString &name) {
    if (!name.endsWith(QLatin1String(".json")))
        return;
    const auto fileID = uuidFromText(name.chopped(5));
    if (!fileID)
        return;
    const QByteArray native = encode(name);
    FileDescriptor entry(::openat(folderFd, native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.isValid())
        return;
    // A running rip holds its entry's lock: leave it alone.
    if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // The entry must still be the file of that name (its rip may have deleted it meanwhile).
    struct stat opened {};
    struct stat named {};
    if (::fstat(entry.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink == 0 ||
        ::fstatat(folderFd, native.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named))
        return;
    QByteArray bytes(entryReadLimit, Qt::Uninitialized);
    qint64 count = 0;
    try {
        count = SafeFile::readFully(entry.get(), bytes.data(), entryReadLimit);
    } catch (const PosixError &) {
        return;
    }
    if (count <= 0)
        return;
    bytes.truncate(count);
    const auto pending = AudioCDRipCleanup::Pending::fromJson(bytes);
    if (!pending || pending->id != *fileID)
        return;
    if (cleanUpEntryAt(core, folderFd, name, *pending, std::nullopt))
        removeEntryAt(folderFd, name);
}

void recoverBlocking(const Core &core) {
    FileDescriptor folder(::open(encode(core.directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        return;
    QStringList names;
    try {
        names = listNames(folder.get());
    } catch (const PosixError &) {
        return;
    }
    for (const QString &name : names) {
        try {
            recoverEntry(core, folder.get(), name);
        } catch (...) {
            // Skipped; the next recovery tries again.
        }
    }
}

// A lambda with captures must not be written inside a co_await expression: g++ 12 destroys its
// captures twice there. Each operation names its work first.
Task<AudioCDRipCleanup::Job> registerOnTurn(std::shared_ptr<Core> core, AudioCDRipDestination destination) {
    co_await core->turns.next();
    Turn turn(core);
    auto work = [core, destination] { return registerBlocking(*core, destination); };
    AudioCDRipCleanup::Job job = co_await onWorker(std::move(work));
    co_return job;
}

Task<void> finishOnTurn(std::shared_ptr<Core> core, AudioCDRipCleanup::Job job, bool needsCleanup) {
    co_await core->turns.next();
    Turn turn(core);
    auto work = [core, job, needsCleanup] { finishBlocking(*core, job, needsCleanup); };
    try {
        co_await onWorker(std::move(work));
    } catch (...) {
        // Never fails: whatever is left stays for the next recovery.
    }
}

Task<void> recoverOnTurn(std::shared_ptr<Core> core) {
    co_await core->turns.next();
    Turn turn(core);
    auto work = [core] { recoverBlocking(*core); };
    try {
        co_await onWorker(std::move(work));
    } catch (...) {
    }
}

Task<bool> removeStagingOnTurn(std::shared_ptr<Core> core, AudioCDRipCleanup::Pending pending,
                               std::optional<QString> connected) {
    co_await core->turns.next();
    Turn turn(core);
    auto work = [core, pending, connected] { return cleanUpBlocking(*core, pending, connected, {}); };
    bool removed = false;
    try {
        removed = co_await onWorker(std::move(work));
    } catch (...) {
        removed = false;
    }
    co_return removed;
}

} // namespace

struct AudioCDRipCleanup::State : Core {};

QByteArray AudioCDRipCleanup::Pending::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), Json::uuidString(id));
    object.insert(QStringLiteral("destination"), Json::fileUrlString(destination));
    // JSON numbers are exact up to 64-bit signed integers here; beyond that the value is rounded.
    object.insert(QStringLiteral("inode"), inode <= static_cast<quint64>(LLONG_MAX)
                                               ? QJsonValue(static_cast<qint64>(inode))
                                               : QJsonValue(static_cast<double>(inode)));
    Json::setOptional(object, QStringLiteral("volumeUUID"), volumeUUID, [](const QString &v) { return QJsonValue(v); });
    Json::setOptional(object, QStringLiteral("relativePath"), relativePath,
                      [](const QString &v) { return QJsonValue(v); });
    Json::setOptional(object, QStringLiteral("bookmark"), bookmark, Json::fromBytes);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<AudioCDRipCleanup::Pending> AudioCDRipCleanup::Pending::fromJson(const QByteArray &bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    Pending pending;
    const auto id = Json::toUuid(object.value(QStringLiteral("id")));
    if (!id)
        return std::nullopt;
    pending.id = *id;

    const QJsonValue destination = object.value(QStringLiteral("destination"));
    if (!destination.isString())
        return std::nullopt;
    const auto path = Json::pathFromFileUrl(destination.toString());
    if (!path)
        return std::nullopt;
    pending.destination = *path;

    const QJsonValue inode = object.value(QStringLiteral("inode"));
    if (!inode.isDouble())
        return std::nullopt;
    const qint64 exact = inode.toInteger(-1);
    if (exact >= 0) {
        pending.inode = static_cast<quint64>(exact);
    } else {
        const double value = inode.toDouble();
        if (!(value >= 0.0 && value < 18446744073709551616.0) || std::floor(value) != value)
            return std::nullopt;
        pending.inode = static_cast<quint64>(value);
    }

    bool ok = true;
    pending.volumeUUID = Json::optionalString(object, QStringLiteral("volumeUUID"), &ok);
    if (!ok)
        return std::nullopt;
    pending.relativePath = Json::optionalString(object, QStringLiteral("relativePath"), &ok);
    if (!ok)
        return std::nullopt;
    const QJsonValue bookmark = object.value(QStringLiteral("bookmark"));
    if (!bookmark.isUndefined() && !bookmark.isNull()) {
        pending.bookmark = Json::toBytes(bookmark);
        if (!pending.bookmark)
            return std::nullopt;
    }
    return pending;
}

AudioCDRipCleanup::Volumes AudioCDRipCleanup::Volumes::system() {
    Volumes volumes;
    volumes.mounted = [](std::optional<QStringList> paths) {
        std::vector<Volume> result;
        for (const MusicVolume &volume : MusicVolume::mounted(std::move(paths)))
            result.push_back(Volume{volume.root, volume.uuid});
        return result;
    };
    // Read afresh from the mount table on every call; the root file system has an identity too.
    volumes.uuid = [](const QString &path) -> std::optional<QString> {
        const auto volume = MusicVolume::holding(path);
        if (!volume)
            return std::nullopt;
        return volume->uuid;
    };
    return volumes;
}

bool AudioCDRipCleanup::keepsInodeNumbers(int folderFd) {
    struct statfs info {};
    if (::fstatfs(folderFd, &info) != 0)
        return true;
    return info.f_type != madeUpInodesFAT && info.f_type != madeUpInodesExFAT;
}

QString AudioCDRipCleanup::defaultDirectory() { return AppPaths::dataFolder() + QLatin1String("/Cleanup"); }

AudioCDRipCleanup::AudioCDRipCleanup(QString directory, Volumes volumes) : state_(std::make_shared<State>()) {
    state_->directory = SafeFile::canonicalPath(directory);
    state_->volumes = std::move(volumes);
}

const QString &AudioCDRipCleanup::directory() const { return state_->directory; }

Task<AudioCDRipCleanup::Job> AudioCDRipCleanup::registerRip(AudioCDRipDestination destination) {
    return registerOnTurn(state_, std::move(destination));
}

Task<void> AudioCDRipCleanup::finish(Job job, bool needsCleanup) {
    return finishOnTurn(state_, std::move(job), needsCleanup);
}

Task<void> AudioCDRipCleanup::recover() { return recoverOnTurn(state_); }

Task<bool> AudioCDRipCleanup::removeStaging(Pending pending, std::optional<QString> connected) {
    return removeStagingOnTurn(state_, std::move(pending), std::move(connected));
}

void AudioCDRipCleanup::recordClaim(const Job &job, const QString &name) {
    const QString file = claimsFileOf(job.record);
    const QByteArray line = QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact) + '\n';
    FileDescriptor claims(::open(encode(file).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claims.isValid())
        throw PosixError(errno);
    SafeFile::writeAll(claims.get(), line);
    SafeFile::sync(claims.get());
    // The file's name too: the claimed folder may reach its disk first.
    FileDescriptor folder(::open(encode(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        throw PosixError(errno);
    syncFolder(folder.get());
}

QStringList AudioCDRipCleanup::claims(const QString &record) {
    return readClaimsAt(AT_FDCWD, claimsFileOf(record)).value_or(QStringList());
}

std::optional<QString> AudioCDRipCleanup::volumeUUID(const QString &path) {
    try {
        return Volumes::system().uuid(path);
    } catch (...) {
        return std::nullopt;
    }
}

QString AudioCDRipCleanup::stagingName(const QUuid &id) {
    return QLatin1String(".Tavro-CD-Rip-") + Json::uuidString(id);
}

} // namespace tavro
