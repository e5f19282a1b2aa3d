#pragma once
// The application: it owns the process's two models (the rip library and the update checker, each
// made on first use), the application delegate, the main window with its one menu command and the
// settings window. When the main window's content is first shown it starts the two start-up tasks:
// the disc task (the delegate watches volumes for the library, then the library starts) and the
// update task (the launch check). Everything else is wiring: the decisions belong to the library,
// the delegate and the update checker.
#include "app/RipperDelegate.h"
#include "app/RipperWindow.h"
#include "library/RipLibrary.h"
#include "update/AppUpdate.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;

namespace tavro {

class AppUpdateSettings;

// The main window: title "Tavro CD Ripper", 1040 × 720 by default, less where the screen has less
// room. Closing it is a quit request.
class RipperMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit RipperMainWindow(QWidget *parent = nullptr);
signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
};

class CDRipperApp : public QObject {
    Q_OBJECT

public:
    // What the application is made of; the defaults are the real ones. Tests replace the outside
    // world here (user defaults, data folder, the delegate's and the window's platform pieces, the
    // release feed and the update checker's platform).
    struct Environment {
        std::function<std::shared_ptr<QSettings>()> defaults;  // unset: AppPaths::userDefaults()
        std::optional<QString> dataDirectory;                   // none: the library's default
        RipLibrary::EjectFunction ejectDisc;                    // empty: the library's own
        std::function<void(RipLibrary &)> prepareLibrary;       // runs right after the library is made
        RipperDelegate::Platform delegatePlatform = RipperDelegate::Platform::standard();
        RipperWindow::Platform windowPlatform = RipperWindow::Platform::standard();
        AppUpdate::ReleaseFetcher fetchRelease;                 // empty: the release feed client
        std::optional<AppUpdate::Platform> updatePlatform;      // none: AppUpdate's standard one
    };

    static constexpr int defaultWidth = 1040;
    static constexpr int defaultHeight = 720;
    static constexpr int settingsHeight = 126;
    // Room left for the window manager's frame, which is not known before the window is shown.
    static constexpr QSize frameAllowance{16, 48};

    // The main window's first size: the default, made smaller where the screen's available area
    // (less the frame) is smaller, as with a large scale factor. An invalid area gives the default.
    static QSize firstSize(const QSize &available);

    // The program's own name: its windows' instance name (the first part of their X11 WM_CLASS,
    // whose second part is the application's name), and their Wayland app ID with the desktop
    // entry's name, so that docks match the windows to the menu entry and its icon.
    static constexpr char programName[] = "tavro-cd-ripper";
    // The arguments to build QApplication with: argv with the program's own name first, then
    // null. Qt names the windows after argv[0], which is the link's name when the program starts
    // through a link (the application folder's AppRun).
    static std::vector<char *> qtArguments(int argc, char **argv);

    CDRipperApp();
    explicit CDRipperApp(Environment environment, QObject *parent = nullptr);
    ~CDRipperApp() override;

    RipperDelegate *appDelegate() const { return delegate_; }
    // The one rip library, made on the first call.
    RipLibrary &library();
    bool hasLibrary() const { return library_ != nullptr; }
    // The one update checker, made on the first call.
    AppUpdate &updates();
    bool hasUpdates() const { return updates_ != nullptr; }

    // The main window, built on the first call (building its content makes the library).
    RipperMainWindow *mainWindow();
    RipperWindow *content() const { return content_; }
    // The settings window, built on the first call.
    QWidget *settingsWindow();
    AppUpdateSettings *updateSettings() const { return updateSettings_; }
    // The menu command of the update checker (exists once the main window was built).
    QAction *updateCommand() const { return updateCommand_; }
    QAction *settingsCommand() const { return settingsCommand_; }
    QAction *quitCommand() const { return quitCommand_; }

    // Shows the main window (building it first when needed); `startupId` is the launcher's startup
    // ID of a second start that asked for it, whose start-up feedback this ends.
    void show(const QByteArray &startupId = {});
    // Opens the About box over the main window; it is there until closed.
    void showAbout();
    QMessageBox *aboutBox() const { return about_; }
    // True exactly while the library is not busy, read at each call.
    std::function<bool()> canRestart();

    // The start-up tasks of the shown window content (invalid until it was first shown).
    const TaskHandle<> &discTask() const { return discTask_; }
    const TaskHandle<> &updateTask() const { return updateTask_; }

signals:
    // Both start-up tasks have been started.
    void startupTasksStarted();

private:
    void startTasks();
    static Task<void> runDiscTask(QPointer<RipperDelegate> delegate, QPointer<RipLibrary> library);
    static Task<void> runUpdateTask(QPointer<AppUpdate> updates, std::function<bool()> canRestart,
                                    CancellationToken token);
    void showSettings();

    Environment environment_;
    RipperDelegate *delegate_ = nullptr;
    RipLibrary *library_ = nullptr;  // child object
    AppUpdate *updates_ = nullptr;   // child object
    std::unique_ptr<RipperMainWindow> window_;
    RipperWindow *content_ = nullptr;
    std::unique_ptr<QWidget> settings_;
    QPointer<QMessageBox> about_;
    AppUpdateSettings *updateSettings_ = nullptr;
    QAction *updateCommand_ = nullptr;
    QAction *settingsCommand_ = nullptr;
    QAction *quitCommand_ = nullptr;
    TaskHandle<> discTask_;
    TaskHandle<> updateTask_;
};

} // namespace tavro
