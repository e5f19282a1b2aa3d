/*
 * Runs an app's update check from the question to the release feed up to quitting for the
 * replacement. One coroutine carries the whole path; the launch check is a guarded way into it.
 * Dialogs, preparation, scheduling and quitting go through the functions in Platform, so they can
 * be exchanged without touching the flow. The busy flag admits one check at a time, and the menu
 * title shows the current stage and later decides which failure message fits.
 */
#include "update/AppUpdate.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/Services.h"
#include "common/Text.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QVariant>

#include <exception>

namespace tavro {

namespace {

const QString idleTitle = QStringLiteral("Check for Updates…");
const QString checkingTitle = QStringLiteral("Checking for Updates…");
// Also serves as a marker: check() compares the menu title with it to tell an install failure from
// a failed check.
const QString downloadingTitle = QStringLiteral("Downloading Update…");
const QString finishFirst = QStringLiteral("Finish the current operation before restarting to update.");
// Release notes longer than this are cut, counted in user-perceived characters.
constexpr int maxNoteCharacters = 1000;

// Returns the position of the clicked button in alert.buttons, or -1 if none of them was clicked.
// exec() runs its own event loop, so other parts of the app can change state while the box is
// open.
int runMessageBox(const AppUpdate::Alert &alert) {
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(alert.icon == AppUpdate::Alert::Icon::warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton *> buttons;
    for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
        // The first button accepts; a second one is the way out (Escape picks it).
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton *button = box.addButton(Text::literalMnemonicText(alert.buttons[i]), role);
        if (i == 0)
            box.setDefaultButton(button);
        buttons.append(button);
    }
    box.exec();
    return int(buttons.indexOf(box.clickedButton()));
}

// The test is essential: a QDir with an empty path means the current folder, and its contents
// would be deleted.
void removeFolder(const QString &path) {
    if (!path.isEmpty())
        QDir(path).removeRecursively();
}

} // namespace

AppUpdate::Platform AppUpdate::Platform::standard() {
    Platform platform;
    platform.runAlert = runMessageBox;
    // The version recorded in the installed application folder; a build run from its build folder
    // has none, and then the version it was built as stands in.
    platform.installedVersion = [] { return TavroSelfUpdater::mainBundleShortVersion().value_or(AppPaths::version()); };
    platform.bundleIdentifier = [] { return TavroSelfUpdater::mainBundleIdentifier(); };
    // The empty function means that no progress is reported; the preparation tests for it before
    // calling.
    platform.prepare = [](QString version, QUrl url, QString sha256, QString bundleID, CancellationToken token) {
        return TavroSelfUpdater::prepareManagedApp(std::move(version), std::move(url), std::move(sha256),
                                                   std::move(bundleID), DownloadSession::shared(), {},
                                                   std::move(token));
    };
    platform.schedule = [](TavroPreparedApp prepared, CanRestart canRestart) {
        return TavroSelfUpdater::scheduleSelfUpdate(std::move(prepared), true, true, std::move(canRestart));
    };
    platform.terminate = [] {
        // Queued, so that the check finishes before the application starts closing.
        if (auto *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    return platform;
}

// Members are initialised in the order of their declaration, so feedClient_ has to be declared
// before fetchRelease_; otherwise it would test a function that was already moved away.
AppUpdate::AppUpdate(QString appName, QString product, std::shared_ptr<QSettings> defaults,
                     ReleaseFetcher fetchRelease, QObject *parent)
    : QObject(parent), appName_(std::move(appName)), product_(std::move(product)),
      defaults_(defaults ? std::move(defaults) : AppPaths::userDefaults()),
      feedClient_(!fetchRelease),
      fetchRelease_(fetchRelease ? std::move(fetchRelease) : ReleaseFetcher(&PublicAppRelease::fetch)),
      menuTitle_(idleTitle), platform_(Platform::standard()) {
    // Without a stored value the startup check stays off until the user turns it on.
    checkAtStartup_ = defaults_->value(QLatin1String(startupKey), false).toBool();
}

// The value is stored even when it is unchanged, but the signal is sent only for a real change, so
// a control bound to it does not trigger itself again.
void AppUpdate::setCheckAtStartup(bool value) {
    const bool changed = value != checkAtStartup_;
    checkAtStartup_ = value;
    defaults_->setValue(QLatin1String(startupKey), value);
    if (changed)
        emit checkAtStartupChanged(value);
}

void AppUpdate::setBusy(bool value) {
    if (value == busy_)
        return;
    busy_ = value;
    emit busyChanged(value);
}

void AppUpdate::setMenuTitle(const QString &title) {
    if (title == menuTitle_)
        return;
    menuTitle_ = title;
    emit menuTitleChanged(title);
}

void AppUpdate::showAlert(const QString &message, const QString &information, Alert::Icon icon) {
    platform_.runAlert(Alert{message, information, {QStringLiteral("OK")}, icon});
}

// A fetcher passed to the constructor needs no feed address; the built-in one works only when a
// host is configured.
bool AppUpdate::checksForUpdates() const { return !feedClient_ || !Services::current().releaseFeedHost.isEmpty(); }

// The flag is set before the first suspension, so a second call returns even while the first check
// is running. It is also set when the setting is off; turning the setting on later does not start
// a launch check for this object.
Task<void> AppUpdate::checkOnLaunch(CanRestart canRestart, CancellationToken token) {
    if (didCheckAtStartup_)
        co_return;
    didCheckAtStartup_ = true;
    if (checkAtStartup_) {
        auto checking = check(true, std::move(canRestart), std::move(token));
        co_await checking;
    }
}

// An automatic check stays quiet when there is no feed address, no newer version or a failed
// query. It still shows the offer, and also errors after the user accepted the download.
Task<void> AppUpdate::check(bool automatically, CanRestart canRestart, CancellationToken token) {
    // There is no suspension between this test and setBusy(true), so two checks started on the
    // same thread cannot both get through.
    if (busy_)
        co_return;
    if (!checksForUpdates()) {
        // No made-up address is asked; the user learns why nothing happens.
        if (!automatically)
            showAlert(QStringLiteral("This build doesn’t check for updates"),
                      appName_ + QStringLiteral(" was built without an update address. Get newer versions where you "
                                                "got this one."));
        co_return;
    }
    setBusy(true);
    setMenuTitle(checkingTitle);

    // A prepared update is removed at the end unless the replacement script took it over.
    std::optional<QString> preparedFolder;
    bool scheduled = false;
    // A catch block cannot contain co_await, but the clean-up below has to wait for a worker. The
    // exception is therefore kept and reported afterwards.
    std::exception_ptr failure;
    try {
        auto fetching = fetchRelease_(product_, token);
        const PublicAppRelease release = co_await fetching;
        token.check();
        // Switched off while the feed answered: the user no longer wants to hear about it.
        if (!(automatically && !checkAtStartup_)) {
            const QString installed = platform_.installedVersion();
            const auto installedParts = PublicAppRelease::versionParts(installed);
            const auto releaseParts = PublicAppRelease::versionParts(release.version);
            // A version that cannot be split into parts cannot be ordered, so it ends as an error
            // and not as "up to date".
            if (!installedParts || !releaseParts)
                throw TavroManagedInstallError(TavroManagedInstallError::invalidRelease);
            if (!PublicAppRelease::isNewer(*releaseParts, *installedParts)) {
                if (!automatically)
                    showAlert(QStringLiteral("You’re up to date"),
                              QStringLiteral("Installed version: ") + appName_ + QLatin1Char(' ') + installed +
                                  QLatin1Char('.'));
            } else if (offer(release, installed, canRestart)) {
                // Asked again after the dialog and once more after the download, because the user
                // may have started work in the meantime. The function also goes to the scheduling
                // step.
                if (!canRestart()) {
                    showAlert(QStringLiteral("Update available"), finishFirst);
                } else {
                    // Set before the bundle identifier is looked up, so a failure there is already
                    // reported as a failed installation.
                    setMenuTitle(downloadingTitle);
                    const std::optional<QString> bundleID = platform_.bundleIdentifier();
                    if (!bundleID)
                        throw TavroSelfUpdaterError(TavroSelfUpdaterError::wrongApp);
                    auto preparing = platform_.prepare(release.version, release.url, release.sha256, *bundleID, token);
                    const TavroPreparedApp prepared = co_await preparing;
                    // Recorded before the cancellation test, so an update that is cancelled at
                    // this point is still removed below.
                    preparedFolder = prepared.directory;
                    token.check();
                    if (!canRestart()) {
                        showAlert(QStringLiteral("Update available"), finishFirst);
                    } else {
                        auto scheduling = platform_.schedule(prepared, canRestart);
                        co_await scheduling;
                        // Stays false if scheduling throws, and the prepared folder is then
                        // deleted.
                        scheduled = true;
                        platform_.terminate();
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (preparedFolder && !scheduled) {
        // Deleting an unpacked app can take a while, so it runs on a worker. The check remains
        // busy until it is done, and no second check starts meanwhile.
        auto removal = [folder = *preparedFolder] { removeFolder(folder); };
        auto removing = onWorker(std::move(removal));
        co_await removing;
    }
    // A cancelled check shows nothing, and neither does a cancellation from inside the steps.
    if (failure && !token.isCancelled() && !isCancellation(failure)) {
        // The title still tells how far the check got, so it has to be read before it is reset
        // below.
        if (menuTitle_ == downloadingTitle)
            showAlert(QStringLiteral("Couldn’t install the update"), describe(failure), Alert::Icon::warning);
        else if (!automatically)
            showAlert(QStringLiteral("Couldn’t check for updates"), describe(failure), Alert::Icon::warning);
    }
    setBusy(false);
    setMenuTitle(idleTitle);
}

// Returns true only when the app could restart as the dialog opened and the user picked the first
// button.
bool AppUpdate::offer(const PublicAppRelease &release, const QString &installed, const CanRestart &canRestart) {
    QStringList paragraphs{QStringLiteral("You have version ") + installed + QLatin1Char('.')};
    // Notes are optional; testing for empty text as well avoids a blank paragraph in the message.
    if (release.notes && !release.notes->isEmpty())
        paragraphs.append(Text::prefixGraphemes(*release.notes, maxNoteCharacters));
    // Read once, so that the buttons shown and the meaning of the answer agree even if the state
    // changes while the dialog is open.
    const bool canRestartNow = canRestart();
    QStringList buttons;
    if (canRestartNow) {
        buttons = {QStringLiteral("Download and Restart"), QStringLiteral("Later")};
    } else {
        paragraphs.append(finishFirst);
        buttons = {QStringLiteral("OK")};
    }
    const Alert alert{appName_ + QLatin1Char(' ') + release.version + QStringLiteral(" is available"),
                      paragraphs.join(QStringLiteral("\n\n")), buttons};
    const int choice = platform_.runAlert(alert);
    // In the variant with a lone "OK" that button is also number 0, so the choice alone would
    // count as consent.
    return canRestartNow && choice == 0;
}

} // namespace tavro
