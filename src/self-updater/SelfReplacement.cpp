// The replacement script: it waits for the application to quit, swaps the application folder with
// a roll-back copy, relaunches it and deletes the update and itself.
#include "common/AppPaths.h"
#include "common/SafeFile.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tavro::TavroSelfUpdater {

namespace {

bool onReadOnlyVolume(const QString &path) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return false; // unknown counts as writable
    return (st.f_flag & ST_RDONLY) != 0;
}

bool exists(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isWritableFolder(const QString &path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

// The location and update checks before anything is written.
void checkBeforeScheduling(const TavroPreparedApp &prepared, const QString &installed) {
    const QString parent = QFileInfo(installed).absolutePath();
    if (!installed.endsWith(QLatin1String(".app")) || QFileInfo(installed).fileName().size() <= 4 ||
        onReadOnlyVolume(installed) || !isWritableFolder(parent) || exists(installed + QStringLiteral(".bak")))
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation);
    const auto identifier = mainBundleIdentifier();
    if (!identifier || *identifier != prepared.bundleID)
        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);
    verifySignature(prepared.app, defaultTeamID());
    verifyIdentity(prepared.app, prepared.version);
}

} // namespace

namespace detail {

QString replacementScript(long long pid, const QString &fourthLine, const QString &relaunch) {
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("update_root=$(dirname \"$(dirname \"$1\")\")"),
        QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 0.2; done").arg(pid),
        fourthLine,
        replacementCommands(),
        relaunch,
        QStringLiteral("rm -rf \"$update_root\" \"$0\""),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace detail

QString replacementCommands() {
    // The installed folder is never removed before its replacement is in place: a failed copy
    // leaves it alone, a failed final move puts the ".bak" copy back. mv -T never moves into a
    // folder that appeared at the target meanwhile.
    return QStringList{
        QStringLiteral("if [ -d \"$2\" ] && [ ! -e \"$2.bak\" ]; then"),
        QStringLiteral("  stage=$(mktemp -d \"$2.stage.XXXXXX\")"),
        QStringLiteral("  if [ -n \"$stage\" ]; then"),
        QStringLiteral("    if cp -a \"$1\" \"$stage/app\" 2>/dev/null && mv -T \"$2\" \"$2.bak\" 2>/dev/null; then"),
        QStringLiteral("      if mv -T \"$stage/app\" \"$2\" 2>/dev/null; then"),
        QStringLiteral("        rm -rf \"$2.bak\""),
        QStringLiteral("      else"),
        QStringLiteral("        mv -T \"$2.bak\" \"$2\" 2>/dev/null"),
        QStringLiteral("      fi"),
        QStringLiteral("    fi"),
        QStringLiteral("    rm -rf \"$stage\""),
        QStringLiteral("  fi"),
        QStringLiteral("fi"),
    }
        .join(QLatin1Char('\n'));
}

QString relaunchLine(const std::optional<QString> &reopening, bool activate) {
    QString line = activate ? QString() : QStringLiteral("TAVRO_LAUNCH_INACTIVE=1 ");
    line += QStringLiteral("\"$2/AppRun\"");
    if (reopening)
        line += QStringLiteral(" \"$3\"");
    line += QStringLiteral(" </dev/null >/dev/null 2>&1 &");
    return line;
}

Task<void> scheduleSelfUpdate(TavroPreparedApp prepared, bool relaunch, bool activateOnRelaunch,
                              std::function<bool()> shouldSchedule) {
    const QString installed = mainBundlePath();
    auto checks = [prepared, installed] { checkBeforeScheduling(prepared, installed); };
    auto checking = onWorker(std::move(checks));
    co_await checking;

    if (shouldSchedule && !shouldSchedule())
        throw CancellationError();
    const QString script = detail::replacementScript(
        ::getpid(), QString(), relaunch ? relaunchLine(std::nullopt, activateOnRelaunch) : QString());
    const QString scriptPath = AppPaths::temporaryFolder() + QLatin1Char('/') + QFileInfo(prepared.directory).fileName() +
                               QLatin1Char('-') + QString::number(::getpid()) + QStringLiteral(".sh");
    // Small enough to write here: nothing may start between the last-moment test and the script.
    SafeFile::writeAtomically(scriptPath, script.toUtf8(), 0600);
    Environment::current().launchDetached(QStringLiteral("/bin/sh"), {scriptPath, prepared.app, installed});
}

} // namespace tavro::TavroSelfUpdater
