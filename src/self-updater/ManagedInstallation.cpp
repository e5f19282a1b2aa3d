// The two further ways to install an update: the one-call self-update and the installation of a
// prepared update on behalf of another process.
#include "common/AppPaths.h"
#include "common/SafeFile.h"
#include "self-updater/CodeSeal.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "self-updater/ZipArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tavro::TavroSelfUpdater {

namespace {

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// lstat does not follow links, so a dangling link counts as present. Any lstat failure, not only a
// missing entry, reads as absent.
bool exists(const QString &path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

// A failed statvfs counts as writable here; the callers also test the parent folder with
// isWritableFolder.
bool onReadOnlyVolume(const QString &path) {
    struct statvfs st {};
    if (::statvfs(native(path).constData(), &st) != 0)
        return false;
    return (st.f_flag & ST_RDONLY) != 0;
}

bool isWritableFolder(const QString &path) { return ::access(native(path).constData(), W_OK) == 0; }

// The path with all links resolved, or an empty string when it cannot be resolved, for example
// because it does not exist.
QString realPath(const QString &path) {
    char *resolved = ::realpath(native(path).constData(), nullptr);
    if (!resolved)
        return {};
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// rename without replacing anything that is at the target.
void moveExclusive(const QString &from, const QString &to) {
    if (SafeFile::renameExclusive(from, to) == SafeFile::RenameResult::notSupported) {
        // Plain rename would silently replace a file or an empty folder at the target, so the
        // fallback looks first and reports EEXIST itself.
        if (exists(to))
            throw PosixError(EEXIST);
        PosixError::check(::rename(native(from).constData(), native(to).constData()));
    }
}

void copyTree(const QString &from, const QString &to) {
    std::error_code error;
    // Links are copied as links rather than followed, because the seal records link targets and
    // the copy has to match it. The error_code form reports failures without throwing, so they can
    // leave as PosixError like the other file errors.
    std::filesystem::copy(std::filesystem::path(native(from).toStdString()), std::filesystem::path(native(to).toStdString()),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
    if (error)
        throw PosixError(error.value());
}

// What the work of install can fail with, beyond its fixed errors: the application in the folder.
QString firstApp(const QString &folder) {
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // The length test refuses a bare ".app": "a.app" has 5 characters and passes. With several
        // candidates the first in name order wins.
        if (name.size() > 4 && name.endsWith(QLatin1String(".app")))
            return folder + QLatin1Char('/') + name;
    }
    return {};
}

struct InstallJob {
    QString version;
    QUrl downloadURL;
    std::optional<QString> sha256;
    std::shared_ptr<DownloadSession> session;
    QString teamID;
    QString temporaryName;
    std::optional<QString> reopening;
    CancellationToken token;

    void run() const {
        const QString installed = mainBundlePath();
        const QString parent = QFileInfo(installed).absolutePath();
        // The swap renames entries in the parent folder, so that is the folder that must be
        // writable, while the volume test looks at the application itself.
        if (onReadOnlyVolume(installed) || !isWritableFolder(parent))
            throw TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation);
        // The work folder is removed first: its name must stay inside the temporary folder.
        if (temporaryName.isEmpty() || temporaryName.contains(QLatin1Char('/')) || temporaryName == QLatin1String(".") ||
            temporaryName == QLatin1String(".."))
            throw PosixError(EINVAL);
        // With temporaryName "upd" and process 4211 the stem is "upd-4211": the work folder gets
        // that name and the script becomes "upd-4211.sh" beside it, outside the folder that the
        // script deletes.
        const QString stem = temporaryName + QLatin1Char('-') + QString::number(::getpid());
        const QString work = AppPaths::temporaryFolder() + QLatin1Char('/') + stem;
        // Clears what an earlier attempt under the same name and process number left, so that the
        // mkdir of "unpacked" below does not meet an old folder.
        detail::removeTree(work);
        if (!QDir().mkpath(work))
            throw PosixError(errno ? errno : EACCES);

        const DownloadSession::Response response = session->download(downloadURL, {}, token);
        // Deletes the downloaded file when a later step throws before it is moved. After the
        // rename below nothing is left at the old path and the unlink has no effect.
        struct FileGuard {
            QString path;
            ~FileGuard() { ::unlink(native(path).constData()); }
        } downloaded{response.file};
        if (response.status != 200)
            throw TavroSelfUpdaterError(TavroSelfUpdaterError::download);
        const QString archive = work + QStringLiteral("/update.zip");
        // rename works only within one file system; across two it fails with EXDEV, which leaves
        // here as a PosixError.
        PosixError::check(::rename(native(response.file).constData(), native(archive).constData()));
        if (sha256 && !sha256->toLower().isEmpty())
            verifyArchiveChecksum(archive, *sha256, token);

        const QString unpacked = work + QStringLiteral("/unpacked");
        try {
            PosixError::check(::mkdir(native(unpacked).constData(), 0700));
            ZipArchive::extract(archive, unpacked);
        } catch (const ZipArchive::Error &) {
            throw TavroSelfUpdaterError(TavroSelfUpdaterError::unpack);
        } catch (const PosixError &) {
            throw TavroSelfUpdaterError(TavroSelfUpdaterError::unpack);
        }
        const QString app = firstApp(unpacked);
        if (app.isEmpty())
            throw TavroSelfUpdaterError(TavroSelfUpdaterError::notFound);
        // The signature comes first, so the version is compared only in a folder whose seal has
        // passed. No bundle identifier is given, so both tests expect the running application's
        // own.
        verifySignature(app, teamID);
        verifyIdentity(app, version);

        // No quarantine attribute exists here to clear, so the fourth line stays empty.
        const QString script = detail::replacementScript(::getpid(), QString(), relaunchLine(reopening, true));
        const QString scriptPath = AppPaths::temporaryFolder() + QLatin1Char('/') + stem + QStringLiteral(".sh");
        SafeFile::writeAtomically(scriptPath, script.toUtf8(), 0600);
        // The order fixes the script's parameters: $0 script, $1 update, $2 installed folder, $3
        // document. The script takes dirname of $1 twice to find what to delete, so
        // "<work>/unpacked/X.app" must stay exactly two levels below the work folder.
        QStringList arguments{scriptPath, app, installed};
        if (reopening)
            arguments.append(*reopening);
        Environment::current().launchDetached(QStringLiteral("/bin/sh"), arguments);
    }
};

} // namespace

// The parameters are values because a coroutine keeps its own copies of them, while references
// could dangle once it is suspended.
Task<void> install(QString version, QUrl downloadURL, std::optional<QString> sha256,
                   std::shared_ptr<DownloadSession> session, QString teamID, QString temporaryName,
                   std::optional<QString> reopening, CancellationToken token) {
    if (!session)
        session = DownloadSession::shared();
    // Filled by position: teamID and temporaryName are both QString, so swapping them, or
    // reordering the fields of InstallJob, would still compile.
    InstallJob job{version, downloadURL, sha256, session, teamID, temporaryName, reopening, token};
    auto work = [job] { job.run(); };
    auto task = onWorker(std::move(work));
    co_await task;
}

namespace detail {

void replaceManagedApp(const QString &staged, const QString &destination, bool replacing) {
    const QString backup = destination + QStringLiteral(".tavro-backup");
    // For "/opt/X.app" the backup is "/opt/X.app.tavro-backup". One that already exists may be the
    // only good copy left by an interrupted swap, so nothing is moved, even for a fresh install.
    if (exists(backup))
        throw TavroManagedInstallError(TavroManagedInstallError::backupExists);
    if (replacing)
        moveExclusive(destination, backup);
    try {
        moveExclusive(staged, destination);
    } catch (const PosixError &) {
        if (replacing)
            moveExclusive(backup, destination); // its own failure is what is reported then
        throw;
    }
    // The old copy goes only once the new one is in place. removeTree ignores errors, so whatever
    // it cannot delete makes the next call stop with backupExists.
    if (replacing)
        removeTree(backup);
}

} // namespace detail

void installManagedApp(const TavroPreparedApp &prepared, const QString &destination,
                       const std::optional<QString> &expectedInstalledVersion) {
    // The destination must be absolute and already in its simplest form, and its parent must
    // contain no links: "/opt/../opt/X.app" is refused. A missing parent resolves to an empty
    // string and fails the same comparison.
    const QString parent = QFileInfo(destination).path();
    if (!destination.endsWith(QLatin1String(".app")) || QFileInfo(destination).fileName().size() <= 4 ||
        !QDir::isAbsolutePath(destination) || destination != QDir::cleanPath(destination) ||
        parent != realPath(parent) || !isWritableFolder(parent))
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation);
    // The identifier names the lock file; it must stay one name in the folder.
    if (prepared.bundleID.isEmpty() || prepared.bundleID.contains(QLatin1Char('/')) ||
        prepared.bundleID.contains(QChar(0)))
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);

    const QString lockPath = parent + QStringLiteral("/.tavro-") + prepared.bundleID + QStringLiteral(".lock");
    // O_NOFOLLOW makes the open fail when a link sits at the lock's name. The file stays after the
    // install: if it were deleted, two processes could each lock a different file under the same
    // name.
    FileDescriptor lock(::open(native(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.isValid())
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation);
    // LOCK_NB reports a held lock at once instead of waiting. flock belongs to the opened file, so
    // a second call within this process is refused as well.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw TavroManagedInstallError(TavroManagedInstallError::busy);
        throw PosixError(errno);
    }
    // Closing the descriptor (lock's destructor) releases the lock on every path.

    auto destinationTest = [&] {
        if (Environment::current().runningBundleIdentifiers().contains(prepared.bundleID))
            throw TavroManagedInstallError(TavroManagedInstallError::appRunning);
        struct stat st {};
        const bool present = ::lstat(native(destination).constData(), &st) == 0;
        // Only ENOENT proves that the destination is absent; another error leaves its state
        // unknown and ends the install.
        if (!present && errno != ENOENT)
            throw PosixError(errno);
        // With an expected version the destination must be a real folder of that identifier and
        // version, not managed by a package manager. Without one, nothing may be there, not even a
        // dangling link.
        if (expectedInstalledVersion) {
            if (!present || S_ISLNK(st.st_mode))
                throw TavroManagedInstallError(TavroManagedInstallError::destinationChanged);
            verifyIdentity(destination, *expectedInstalledVersion, prepared.bundleID);
            if (exists(destination + QStringLiteral("/_PackageReceipt/receipt")))
                throw TavroManagedInstallError(TavroManagedInstallError::appStore);
        } else if (present) {
            throw TavroManagedInstallError(TavroManagedInstallError::destinationChanged);
        }
    };
    destinationTest();

    // The stage lies beside the destination so that the final move is a rename within one folder,
    // not a copy that could stop halfway.
    const QString stage = parent + QStringLiteral("/.tavro-stage-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    PosixError::check(::mkdir(native(stage).constData(), 0700));
    // Declared after mkdir, so it removes only a folder this call created, and after the lock, so
    // it is destroyed first and the clean-up still happens under the lock. After a successful swap
    // only the empty stage remains.
    struct StageGuard {
        QString path;
        ~StageGuard() { detail::removeTree(path); }
    } stageGuard{stage};

    const QString staged = stage + QLatin1Char('/') + QFileInfo(destination).fileName();
    copyTree(prepared.app, staged);
    // The tests run on the staged copy, because that is what gets moved into place; later changes
    // to the prepared folder no longer matter.
    if (!CodeSeal::problem(staged, std::nullopt).isEmpty())
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    verifySignature(staged, defaultTeamID(), prepared.bundleID);
    verifyIdentity(staged, prepared.version, prepared.bundleID);
    // Copying and hashing take time in which the application may have been started or the
    // destination changed, so the same test is repeated right before the swap.
    destinationTest();
    detail::replaceManagedApp(staged, destination, expectedInstalledVersion.has_value());
}

} // namespace tavro::TavroSelfUpdater
