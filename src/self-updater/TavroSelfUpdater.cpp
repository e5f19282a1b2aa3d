// Trust and identity checks, and the running application as the self-updater sees it.
#include "self-updater/TavroSelfUpdater.h"

#include "common/SafeFile.h"
#include "common/Services.h"
#include "self-updater/CodeSeal.h"
#include "self-updater/InfoPlist.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>

#include <gnu/libc-version.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace tavro::TavroSelfUpdater {

namespace {

std::mutex environmentMutex;

// Call only with environmentMutex held: the reference points at the shared object that setCurrent
// overwrites.
Environment &environmentStorage() {
    static Environment environment = Environment::system();
    return environment;
}

QString readLink(const QByteArray &path) {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
    // readlink adds no terminator and cuts a long target without an error. A result that fills the
    // whole buffer may be cut, so it is refused like a failure.
    if (n <= 0 || n >= target.size())
        return {};
    target.truncate(n);
    return QFile::decodeName(target);
}

// The nearest folder above path whose name ends in ".app".
QString enclosingBundle(const QString &path) {
    QString folder = QDir::cleanPath(path);
    while (folder.size() > 1) {
        // Steps up before testing, so path itself never counts: "/opt/X.app/bin/x" goes to
        // "/opt/X.app/bin", then to "/opt/X.app", which is returned. The walk ends at "/", whose
        // length is 1.
        folder = QDir::cleanPath(folder + QStringLiteral("/.."));
        if (folder.endsWith(QLatin1String(".app")))
            return folder;
    }
    return {};
}

QStringList scanRunningBundles() {
    QStringList identifiers;
    // Remembers the identifier of each folder, including "none", so that several processes of one
    // application cost a single read of its Info.plist.
    QHash<QString, std::optional<QString>> seen;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        QString exe = readLink(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid)));
        if (exe.isEmpty())
            continue; // another user's process, a kernel thread, or gone
        // Linux appends this 10-character suffix to the link target when the running executable's
        // file has been removed.
        if (exe.endsWith(QLatin1String(" (deleted)")))
            exe.chop(10);
        const QString bundle = enclosingBundle(exe);
        if (bundle.isEmpty())
            continue;
        auto it = seen.find(bundle);
        if (it == seen.end()) {
            auto info = InfoPlist::read(bundle);
            it = seen.insert(bundle, info ? info->text(QStringLiteral("CFBundleIdentifier")) : std::nullopt);
        }
        if (*it && !identifiers.contains(**it))
            identifiers.append(**it);
    }
    return identifiers;
}

// "2.39" gives {2, 39, 0}: missing parts stay 0, and a part that is not a number becomes 0.
std::array<qint64, 3> libraryVersion() {
    std::array<qint64, 3> version{0, 0, 0};
    const QStringList parts = QString::fromLatin1(gnu_get_libc_version()).split(QLatin1Char('.'));
    for (int i = 0; i < 3 && i < parts.size(); ++i)
        version[std::size_t(i)] = parts[i].toLongLong();
    return version;
}

void launch(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With the null device on all three streams the started program does not hold on to this
    // process's terminal or pipes, which it may outlive.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw std::runtime_error(QStringLiteral("%1 could not be started: %2").arg(program, process.errorString()).toStdString());
}

} // namespace

Environment Environment::system() {
    Environment environment;
    environment.mainBundlePath = [] {
        // "/opt/X.app/bin/x" becomes "/opt/X.app". The kernel's link names the real executable, so
        // a start through the AppRun link gives the same folder. An unreadable link gives an empty
        // path.
        const QString exe = readLink("/proc/self/exe");
        return exe.isEmpty() ? QString() : QDir::cleanPath(exe + QStringLiteral("/../.."));
    };
    environment.launchDetached = launch;
    environment.runningBundleIdentifiers = scanRunningBundles;
    environment.systemVersion = libraryVersion;
    return environment;
}

// Returns a copy, so the lock is released before any of the functions is called. Running them
// under this non-recursive mutex would deadlock as soon as one of them asked for the environment
// again.
Environment Environment::current() {
    std::lock_guard lock(environmentMutex);
    return environmentStorage();
}

void Environment::setCurrent(Environment environment) {
    std::lock_guard lock(environmentMutex);
    environmentStorage() = std::move(environment);
}

QString mainBundlePath() { return Environment::current().mainBundlePath(); }

std::optional<QString> mainBundleIdentifier() {
    const QString path = mainBundlePath();
    // An empty path would otherwise make InfoPlist::read look for "/Info.plist" at the root of the
    // file system.
    if (path.isEmpty())
        return std::nullopt;
    auto info = InfoPlist::read(path);
    return info ? info->text(QStringLiteral("CFBundleIdentifier")) : std::nullopt;
}

std::optional<QString> mainBundleShortVersion() {
    const QString path = mainBundlePath();
    if (path.isEmpty())
        return std::nullopt;
    auto info = InfoPlist::read(path);
    return info ? info->text(QStringLiteral("CFBundleShortVersionString")) : std::nullopt;
}

QString defaultTeamID() { return Services::current().teamIdentifier; }

bool isTrustedReleaseURL(const QUrl &url) {
    const Services services = Services::current();
    // The test for an empty scheme keeps an address without one from matching an empty setting.
    if (!url.isValid() || url.scheme().isEmpty() || url.scheme() != services.trustedUpdateScheme)
        return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return false;
    // port() is -1 when the address names none. With 443 as the trusted port, ":443" passes and
    // ":8443" does not.
    if (url.port() != -1 && url.port() != services.trustedUpdatePort)
        return false;
    // Only the address is lowered, so the list must hold lower-case names. A subdomain of a listed
    // host does not match.
    const QString host = url.host().toLower();
    return !host.isEmpty() && services.trustedDownloadHosts.contains(host);
}

void verifySignature(const QString &app, const QString &teamID, const std::optional<QString> &expectedBundleID) {
    // The seal first: an update's Info.plist is parsed only once the team's signature vouches
    // for it. Either failure is the same badSignature.
    const QString problem = CodeSeal::problem(app, CodeSeal::Requirement{Services::current().updateSigningRoots, teamID});
    if (!problem.isEmpty())
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::badSignature);
    const auto info = InfoPlist::read(app);
    const std::optional<QString> identifier = info ? info->text(QStringLiteral("CFBundleIdentifier")) : std::nullopt;
    // installManagedApp passes the identifier because it works for another application; without
    // one the update must be for the running application. When an identifier is expected, an
    // unreadable Info.plist compares unequal and also ends in badSignature.
    const std::optional<QString> expected = expectedBundleID ? expectedBundleID : mainBundleIdentifier();
    if (identifier != expected)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::badSignature);
}

void verifyIdentity(const QString &app, const QString &expectedVersion, const std::optional<QString> &expectedBundleID) {
    const auto info = InfoPlist::read(app);
    if (!info)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);
    const std::optional<QString> expected = expectedBundleID ? expectedBundleID : mainBundleIdentifier();
    if (info->text(QStringLiteral("CFBundleIdentifier")) != expected)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);
    // Versions are compared as text, not as numbers: "1.2" and "1.2.0" differ and give wrongApp.
    const auto version = info->text(QStringLiteral("CFBundleShortVersionString"));
    if (!version || *version != expectedVersion)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);
}

} // namespace tavro::TavroSelfUpdater
