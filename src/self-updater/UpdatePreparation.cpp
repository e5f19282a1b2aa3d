// From a published release to a verified application folder on local disk.
#include "common/AppPaths.h"
#include "common/Digest.h"
#include "common/SafeFile.h"
#include "self-updater/CodeSeal.h"
#include "self-updater/InfoPlist.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "self-updater/ZipArchive.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tavro::TavroSelfUpdater {

namespace detail {

// Works on one joined text, so a name with a newline inside is checked piece by piece: "a\n../b"
// becomes "a" and "../b", and the second piece is refused.
void validateArchivePaths(const QString &listing) {
    const QStringList entries = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // An archive without entries cannot hold an app, and the loop below would let it pass.
    if (entries.isEmpty())
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    for (const QString &entry : entries) {
        if (!ZipArchive::isSafeEntryName(entry))
            throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    }
}

namespace {

// With a null second argument realpath allocates the result, which is why it is freed here after
// the copy. An empty string means the path could not be resolved, for example because it does not
// exist.
QString realPath(const QString &path) {
    char *resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved)
        return {};
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// Where a link leads: its target taken from the link's real folder, with every link on the way
// resolved as far as the path exists (a missing tail is taken as written).
QString linkDestination(const QString &link, const QString &target) {
    // Only the folder is resolved, because realpath on the link itself would already follow it.
    // For /t/A.app/x/link with target "../y", the path examined is /t/A.app/x/../y, which becomes
    // /t/A.app/y.
    const QString parent = realPath(QFileInfo(link).absolutePath());
    if (parent.isEmpty())
        return {};
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(
        std::filesystem::path(QFile::encodeName(parent + QLatin1Char('/') + target).toStdString()), error);
    // An empty result cannot start with the root, so validateSymlinks refuses a link that cannot
    // be resolved.
    if (error)
        return {};
    return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(resolved.native())));
}

// An optional sign and decimal digits that fit in 64 bits.
std::optional<qint64> integer(const QString &text) {
    if (text.isEmpty())
        return std::nullopt;
    // Skips one sign; a sign with nothing after it is refused by the next test.
    qsizetype start = (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) ? 1 : 0;
    if (start == text.size())
        return std::nullopt;
    // toLongLong alone would also accept surrounding spaces, so every character is checked first.
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // Digits alone do not guarantee a fit: a number beyond 64 bits clears ok and gives no value.
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Callback for nftw in removeTree. Removing an entry needs write and search rights on its folder,
// not on the entry, so only folders are changed. Returning 0 keeps the walk going; any other value
// would end it.
int makeWritable(const char *path, const struct stat *st, int type, FTW *) {
    if (type == FTW_D || type == FTW_DNR)
        ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

} // namespace

// Runs on the extracted tree, where links can be resolved through other links. It is stricter than
// the check during extraction: a link has to stay inside the app folder, not just inside the
// extraction folder. The iterator does not descend through links to folders, so each link is
// examined as an entry of its own.
void validateSymlinks(const QString &app) {
    const QString resolvedRoot = realPath(app);
    if (resolvedRoot.isEmpty())
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    // The closing slash keeps a sibling such as /t/A.app2 from matching /t/A.app. It also refuses
    // a link that leads to the app folder itself.
    const QString root = resolvedRoot + QLatin1Char('/');
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        std::filesystem::path(QFile::encodeName(app).toStdString()),
        std::filesystem::directory_options::skip_permission_denied, error);
    if (error)
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::filesystem::path path = it->path();
        const QString entry = QFile::decodeName(QByteArray::fromStdString(path.native()));
        struct stat st {};
        // lstat describes the link; stat would describe its target and no link would ever be seen.
        PosixError::check(::lstat(path.c_str(), &st));
        if (!S_ISLNK(st.st_mode))
            continue;
        // readlink adds no terminator and returns the length, so the buffer is cut to that length
        // below.
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.c_str(), target.data(), size_t(target.size()));
        if (n < 0)
            throw PosixError(errno);
        target.truncate(n);
        const QString targetText = QFile::decodeName(target);
        // Has to come before linkDestination, which joins the target to the link's folder:
        // "/usr/lib" would turn into a path below that folder and seem to stay inside.
        if (targetText.startsWith(QLatin1Char('/')))
            throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
        if (!linkDestination(entry, targetText).startsWith(root))
            throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    }
}

// Missing parts count as zero, so "2.35" gives {2, 35, 0}. No readable property list, no such key
// or no number in it gives no value, and prepare() then skips the system check.
std::optional<std::array<qint64, 3>> minimumSystemVersion(const QString &app) {
    const auto info = InfoPlist::read(app);
    if (!info)
        return std::nullopt;
    const auto text = info->text(QStringLiteral("LSMinimumSystemVersion"));
    if (!text)
        return std::nullopt;
    std::vector<qint64> numbers;
    for (const QString &piece : text->split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        if (auto number = integer(piece))
            numbers.push_back(*number);
    }
    if (numbers.empty())
        return std::nullopt;
    return std::array<qint64, 3>{numbers[0], numbers.size() > 1 ? numbers[1] : 0, numbers.size() > 2 ? numbers[2] : 0};
}

// Removes as much as it can and reports nothing, since FolderGuard calls it from a destructor,
// possibly while another exception is under way. A path that does not exist is left alone.
void removeTree(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return;
    // FTW_PHYS keeps the walk from following links, so no folder outside the tree has its mode
    // changed. The 32 limits how many folders nftw holds open at once.
    if (S_ISDIR(st.st_mode))
        ::nftw(native.constData(), makeWritable, 32, FTW_PHYS);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(native.toStdString()), ignored);
}

} // namespace detail

namespace {

// 64 bytes that are all hexadecimal digits spell the 32 bytes of a SHA-256 digest. Capitals are
// accepted because verifyArchiveChecksum lowers the text before comparing.
bool isHexChecksum(const QString &text) {
    if (text.toUtf8().size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

// A bare ".app" has no name before the extension and does not count; the comparison is
// case-sensitive.
bool hasAppExtension(const QString &name) { return name.size() > 4 && name.endsWith(QLatin1String(".app")); }

// Removes the folder when the preparation fails.
struct FolderGuard {
    QString path;
    bool keep = false;
    ~FolderGuard() {
        if (!keep && !path.isEmpty())
            detail::removeTree(path);
    }
};

// Does the whole preparation in blocking steps, each relying on the one before: download,
// checksum, listing, extraction, choice of the app, links, seal, signature, identity, system
// version. A failed step throws and the guards clean up. On success the returned folder still
// holds the archive and the unpacked app, and the caller has to remove it.
TavroPreparedApp prepare(const QString &version, const QUrl &downloadURL, const QString &sha256, const QString &bundleID,
                         const std::shared_ptr<DownloadSession> &session, const std::function<void(double)> &progress,
                         const CancellationToken &token) {
    if (!isTrustedReleaseURL(downloadURL) || !isHexChecksum(sha256))
        throw TavroManagedInstallError(TavroManagedInstallError::invalidRelease);

    // A fresh identifier gives each preparation its own folder, and mkdir fails if the name is
    // taken. Mode 0700 keeps other users out while the files are checked.
    const QString directory = AppPaths::temporaryFolder() + QStringLiteral("/tavro-apps-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    PosixError::check(::mkdir(QFile::encodeName(directory).constData(), 0700));
    // Created after mkdir succeeded, so a folder that this call did not make is never removed.
    FolderGuard guard{directory};

    DownloadSession::Delegate delegate;
    // Redirects are held to the same rule as the first address; the final address is tested again
    // after the download.
    delegate.willRedirect = [](const QUrl &next) { return isTrustedReleaseURL(next); };
    delegate.didWrite = [progress](qint64 written, qint64 expected) {
        // Without a known total there is no fraction to report. The cap covers a body longer than
        // announced.
        if (progress && expected > 0)
            progress(std::min(1.0, double(written) / double(expected)));
    };
    const DownloadSession::Response response = session->download(downloadURL, delegate, token);
    // Matters when something throws before the rename below; after the rename the old path is gone
    // and unlink has nothing to remove.
    struct FileGuard {
        QString path;
        ~FileGuard() { ::unlink(QFile::encodeName(path).constData()); }
    } downloaded{response.file};

    token.check();
    if (response.status != 200 || !response.url.isValid() || !isTrustedReleaseURL(response.url))
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::download);

    const QString archive = directory + QStringLiteral("/release.zip");
    PosixError::check(::rename(QFile::encodeName(response.file).constData(), QFile::encodeName(archive).constData()));
    // Compared before the zip reader opens the file, so a damaged download ends as a checksum
    // error and not as an unreadable archive.
    verifyArchiveChecksum(archive, sha256, token);

    try {
        // All names are checked before the first entry is written to disk.
        detail::validateArchivePaths(ZipArchive::list(archive).join(QLatin1Char('\n')));
    } catch (const ZipArchive::Error &) {
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    }
    const QString unpacked = directory + QStringLiteral("/unpacked");
    PosixError::check(::mkdir(QFile::encodeName(unpacked).constData(), 0700));
    try {
        ZipArchive::extract(archive, unpacked);
    } catch (const ZipArchive::Error &) {
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    }
    token.check();

    QStringList apps;
    // Hidden and system entries are listed too, so a second app cannot go uncounted. With two
    // candidates the choice would be ambiguous, and both are refused.
    const QStringList names =
        QDir(unpacked).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (hasAppExtension(name))
            apps.append(name);
    }
    if (apps.size() != 1)
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    const QString app = unpacked + QLatin1Char('/') + apps.front();
    struct stat st {};
    // lstat again, so a link named like an app is refused instead of followed.
    PosixError::check(::lstat(QFile::encodeName(app).constData(), &st));
    if (!S_ISDIR(st.st_mode))
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);

    // Links are checked before the seal and signature steps read the tree.
    detail::validateSymlinks(app);
    if (!CodeSeal::problem(app, std::nullopt).isEmpty())
        throw TavroManagedInstallError(TavroManagedInstallError::unsafeArchive);
    verifySignature(app, defaultTeamID(), bundleID);
    verifyIdentity(app, version, bundleID);
    // Versions compare number by number from the left, so {2, 9, 0} is below {2, 35, 0}.
    if (const auto minimum = detail::minimumSystemVersion(app)) {
        if (Environment::current().systemVersion() < *minimum)
            throw TavroManagedInstallError(TavroManagedInstallError::unsupportedSystem);
    }

    // Set after the last check; until here any exception removes the folder, and from here on it
    // belongs to the caller.
    guard.keep = true;
    return TavroPreparedApp{directory, app, bundleID, version};
}

} // namespace

// The parameters are taken by value so that they live in the coroutine while it is suspended; the
// lambda copies them again for the worker, where the blocking prepare() runs.
Task<TavroPreparedApp> prepareManagedApp(QString version, QUrl downloadURL, QString sha256, QString bundleID,
                                         std::shared_ptr<DownloadSession> session,
                                         std::function<void(double)> progress, CancellationToken token) {
    if (!session)
        session = DownloadSession::shared();
    auto job = [version, downloadURL, sha256, bundleID, session, progress, token] {
        return prepare(version, downloadURL, sha256, bundleID, session, progress, token);
    };
    auto task = onWorker(std::move(job));
    co_return co_await task;
}

// Reads in blocks of 1 MiB, so memory use does not grow with the archive and a cancellation is
// noticed between blocks. Lowering the expected text relies on Digest::hex giving lower-case
// digits.
void verifyArchiveChecksum(const QString &file, const QString &expected, CancellationToken token) {
    FileDescriptor fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        throw PosixError(errno);
    Digest digest;
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const qint64 n = SafeFile::readFully(fd.get(), buffer.data(), qint64(buffer.size()));
        if (n <= 0)
            break;
        token.check();
        digest.update(buffer.data(), n);
    }
    if (Digest::hex(digest.finish()) != expected.toLower())
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::checksum);
}

} // namespace tavro::TavroSelfUpdater
