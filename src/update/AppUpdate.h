#pragma once
// The application's update checker, a QObject on the GUI thread. It asks the release feed for the
// newest version, offers a newer one in a modal alert, has the self-updater download and verify it,
// schedules the replacement script and quits so the script can swap the application and relaunch it.
// It checks once per launch when the user switched that on (checkOnLaunch) and on request (check).
//
// The ripping side reaches it only through the can-restart test, true while the library is idle;
// it is asked again right before downloading and right before scheduling the replacement.
//
// Observed properties (a signal only when the value changes): checkAtStartup (persisted under
// "checkForUpdatesAtStartup" at every assignment), busy (a check is running), menuTitle (the title
// of the update menu command). A second check started while one runs returns at once.
//
// The platform pieces (alerts, the installed version and identifier, the self-updater's download
// and replacement, quitting) sit behind AppUpdate::Platform so that tests need no display, no
// network and no installation.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "self-updater/TavroSelfUpdater.h"
#include "update/PublicAppRelease.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tavro {

class AppUpdate : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool checkAtStartup READ checkAtStartup WRITE setCheckAtStartup NOTIFY checkAtStartupChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString menuTitle READ menuTitle NOTIFY menuTitleChanged)

public:
    using ReleaseFetcher = std::function<Task<PublicAppRelease>(QString product, CancellationToken token)>;
    using CanRestart = std::function<bool()>;

    // One modal alert: its message, informative text and button titles (the first is the default),
    // and its icon: a failure shows the warning sign.
    struct Alert {
        enum class Icon { information, warning };
        QString messageText;
        QString informativeText;
        QStringList buttons;
        Icon icon = Icon::information;
        bool operator==(const Alert &) const = default;
    };

    struct Platform {
        // Runs the alert modally; the index of the chosen button, or -1 when it was closed.
        std::function<int(const Alert &)> runAlert;
        // The running application's version text ("" when unknown).
        std::function<QString()> installedVersion;
        // The running application's identifier, or nothing.
        std::function<std::optional<QString>()> bundleIdentifier;
        // Downloads and verifies the release (version, archive, SHA-256, expected identifier).
        std::function<Task<TavroPreparedApp>(QString version, QUrl url, QString sha256, QString bundleID,
                                             CancellationToken token)>
            prepare;
        // Writes and starts the replacement script; the test is asked once more at the last moment.
        std::function<Task<void>(TavroPreparedApp prepared, CanRestart canRestart)> schedule;
        // Asks the application to quit normally.
        std::function<void()> terminate;

        // The real ones: Qt message boxes, the build's version, the self-updater, QApplication::quit.
        static Platform standard();
    };

    static constexpr const char *startupKey = "checkForUpdatesAtStartup";

    // Reads "checkForUpdatesAtStartup" once (false when absent). Without a fetcher the release feed
    // client is used, which needs the release feed that a release build names (Services).
    AppUpdate(QString appName, QString product, std::shared_ptr<QSettings> defaults,
              ReleaseFetcher fetchRelease = {}, QObject *parent = nullptr);

    const QString &appName() const { return appName_; }
    const QString &product() const { return product_; }
    const std::shared_ptr<QSettings> &defaults() const { return defaults_; }
    const ReleaseFetcher &fetchRelease() const { return fetchRelease_; }

    bool checkAtStartup() const { return checkAtStartup_; }
    // Writes the setting at every call, notifying only on a change.
    void setCheckAtStartup(bool value);
    bool busy() const { return busy_; }
    const QString &menuTitle() const { return menuTitle_; }

    // False when there is nothing to ask: the release feed client without a feed address. Then no
    // check runs at launch, and a check asked for says that this build doesn't check.
    bool checksForUpdates() const;

    const Platform &platform() const { return platform_; }
    void setPlatform(Platform platform) { platform_ = std::move(platform); }

    // The launch check: runs at most once per process, and checks only when checkAtStartup is on.
    Task<void> checkOnLaunch(CanRestart canRestart, CancellationToken token = {});
    // One check; never throws. An automatic check reports nothing until an update was accepted.
    Task<void> check(bool automatically, CanRestart canRestart, CancellationToken token = {});

signals:
    void checkAtStartupChanged(bool value);
    void busyChanged(bool value);
    void menuTitleChanged(const QString &title);

private:
    bool offer(const PublicAppRelease &release, const QString &installed, const CanRestart &canRestart);
    void showAlert(const QString &message, const QString &information, Alert::Icon icon = Alert::Icon::information);
    void setBusy(bool value);
    void setMenuTitle(const QString &title);

    QString appName_;
    QString product_;
    std::shared_ptr<QSettings> defaults_;
    bool feedClient_ = false; // fetchRelease_ is the release feed client (set before it is filled)
    ReleaseFetcher fetchRelease_;
    bool didCheckAtStartup_ = false;
    bool checkAtStartup_ = false;
    bool busy_ = false;
    QString menuTitle_;
    Platform platform_;
};

} // namespace tavro
