#pragma once
// The self-update package: turns a published release into a verified application folder and has a
// detached shell script swap it in and relaunch it after the application quits. It knows nothing of
// the application it updates; everything is a static operation.
//
// An application "bundle" here is an installed application folder whose name ends in ".app":
//
//   <name>.app/
//     Info.plist                       XML property list: CFBundleIdentifier,
//                                      CFBundleShortVersionString, optional LSMinimumSystemVersion
//                                      (the oldest GNU C Library version it runs on)
//     AppRun                           what a relaunch starts (usually a relative link to bin/<program>)
//     bin/...                          the programs
//     _CodeSignature/CodeResources     the seal: every other entry with its SHA-256 or link target
//     _CodeSignature/CodeSignature     CMS detached signature (DER) of CodeResources
//     _PackageReceipt/receipt          only in a copy that a package manager installed and updates;
//                                      the updater leaves such a copy alone
//
// The signature must chain to one of Services::updateSigningRoots, and its signing certificate must
// carry the team identifier as its subject's organisational unit (see CodeSeal.h).
//
// Failures are TavroSelfUpdaterError and TavroManagedInstallError (fixed messages), CancellationError,
// URLError (transport) and PosixError (file system), passed on unchanged.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "self-updater/DownloadSession.h"
#include "self-updater/TavroPreparedApp.h"
#include "self-updater/TavroSelfUpdaterError.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace tavro::TavroSelfUpdater {

// ---- trust and identity ----

// The maker's code-signing team identifier (the teamIdentifier setting).
QString defaultTeamID();

// True for https (the trusted scheme setting) addresses without user or password, without a port or
// with the trusted port (443), on a host of the trusted host list (compared in lower case, exactly).
bool isTrustedReleaseURL(const QUrl &url);

// The application folder's seal must be intact and signed by the team, else badSignature; then
// its identifier must equal expectedBundleID (the running application's own when absent), else
// badSignature. Its Info.plist is read only after the seal passed. Changes nothing on disk.
void verifySignature(const QString &app, const QString &teamID,
                     const std::optional<QString> &expectedBundleID = std::nullopt);

// Info.plist must be readable, its CFBundleIdentifier equal expectedBundleID (the running
// application's own when absent) and its CFBundleShortVersionString equal expectedVersion;
// otherwise wrongApp.
void verifyIdentity(const QString &app, const QString &expectedVersion,
                    const std::optional<QString> &expectedBundleID = std::nullopt);

// ---- download and checks ----

// Downloads the archive from trusted hosts only (redirects included) into a new folder
// "tavro-apps-<UUID>" in the temporary folder, checks its SHA-256, lists and extracts it safely,
// finds the one application folder in it and checks its links, seal, signature, identity and
// minimum system version. The caller owns the result's directory. On failure nothing is left.
// progress (any thread) receives fractions from 0 to 1 while the archive downloads.
Task<TavroPreparedApp> prepareManagedApp(QString version, QUrl downloadURL, QString sha256, QString bundleID,
                                         std::shared_ptr<DownloadSession> session,
                                         std::function<void(double)> progress, CancellationToken token);

// Hashes the file in 1 MiB chunks; throws checksum unless its SHA-256 equals expected (any case).
// Checks the token before each chunk.
void verifyArchiveChecksum(const QString &file, const QString &expected, CancellationToken token = {});

// ---- replacement and relaunch ----

// Checks the install location and the prepared update once more (on a worker thread: the seal is
// hashed), then, back on the caller's thread, asks shouldSchedule (at most once; false throws
// CancellationError before anything is written), writes the replacement script and starts it
// detached with /bin/sh. Ends as soon as the script runs; the script waits for this process to
// exit, swaps the application folder, relaunches it and removes the update and itself.
Task<void> scheduleSelfUpdate(TavroPreparedApp prepared, bool relaunch, bool activateOnRelaunch,
                              std::function<bool()> shouldSchedule);

// The script line that starts the application folder at $2 (with the document $3 when reopening
// is given). Without activation the started program finds TAVRO_LAUNCH_INACTIVE=1 in its environment.
QString relaunchLine(const std::optional<QString> &reopening, bool activate);

// The swap fragment of the replacement script (13 lines, no final line feed).
QString replacementCommands();

// ---- managed installation ----

// One-call self-update: download (no trusted-host test), optional checksum, unpack, signature and
// identity tests against the running application, then the replacement script with a relaunch that
// may reopen a document. The caller quits afterwards. The work folder is
// <temporary folder>/<temporaryName>-<pid>.
Task<void> install(QString version, QUrl downloadURL, std::optional<QString> sha256,
                   std::shared_ptr<DownloadSession> session, QString teamID, QString temporaryName,
                   std::optional<QString> reopening, CancellationToken token);

// Installs a prepared update at destination (an application folder ending in ".app") on behalf of
// another process: under a lock file beside it, through a staging copy and a recovery backup, and
// only while that application is not running. expectedInstalledVersion is the version being
// replaced, or absent for a fresh install. Blocking.
void installManagedApp(const TavroPreparedApp &prepared, const QString &destination,
                       const std::optional<QString> &expectedInstalledVersion);

// ---- the running application and the system, replaceable in tests ----

struct Environment {
    // The running application's folder: two levels above the executable (<name>.app/bin/<program>).
    std::function<QString()> mainBundlePath;
    // Starts a program in its own session without waiting for it; throws when it cannot start.
    std::function<void(const QString &program, const QStringList &arguments)> launchDetached;
    // Bundle identifiers of the applications running now (processes whose executable lies in an
    // application folder).
    std::function<QStringList()> runningBundleIdentifiers;
    // The running system's version as three numbers (the C library's version on Linux).
    std::function<std::array<qint64, 3>()> systemVersion;

    static Environment system();
    static Environment current();
    // Replaces the environment (tests); Environment::system() restores the real one.
    static void setCurrent(Environment environment);
};

// The running application's folder, identifier and short version (from its Info.plist).
QString mainBundlePath();
std::optional<QString> mainBundleIdentifier();
std::optional<QString> mainBundleShortVersion();

} // namespace tavro::TavroSelfUpdater
