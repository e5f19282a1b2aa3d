/*
 * Makes the application's models and windows on first use and wires them together. show() builds
 * the main window, whose content needs the library; when that content is first shown, the disc
 * task and the launch update check start. Closing the window and the quit command both become a
 * termination request to the delegate. The models are children of the application object, while
 * the main and settings windows are held apart so that they can be destroyed earlier.
 */
#include "app/CDRipperApp.h"

#include "app/PageKit.h"
#include "app/RipperPages.h"
#include "app/StartupNotification.h"
#include "app/Symbols.h"

#include "common/AppPaths.h"
#include "common/Text.h"
#include "update/AppUpdateSettings.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace tavro {

RipperMainWindow::RipperMainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Tavro CD Ripper"));
    setObjectName(QStringLiteral("rip"));
    const QScreen *place = screen();
    // Without a screen the empty QSize is invalid, and firstSize answers with the standard size.
    resize(CDRipperApp::firstSize(place ? place->availableGeometry().size() : QSize()));
}

void RipperMainWindow::closeEvent(QCloseEvent *event) {
    // Closing the window quits the application, and only the delegate may allow that.
    event->ignore();
    emit closeRequested();
}

CDRipperApp::CDRipperApp() : CDRipperApp(Environment()) {}

QSize CDRipperApp::firstSize(const QSize &available) {
    const QSize standard(defaultWidth, defaultHeight);
    if (!available.isValid())
        return standard;
    // Width and height are limited separately. The floor of 1 by 1 keeps the limit positive when
    // the allowance is larger than the available area.
    return standard.boundedTo((available - frameAllowance).expandedTo(QSize(1, 1)));
}

// Puts the program's own name in place of argv[0] and keeps the other arguments, with a closing
// null pointer as in argv. For argc 3 that makes four entries; for argc 0 it is still the name and
// the null. Only pointers are copied, so the caller's strings must outlive the result.
std::vector<char *> CDRipperApp::qtArguments(int argc, char **argv) {
    // Static because the returned vector points into it after this function has ended.
    static auto name = std::to_array(programName); // Qt may write to its arguments
    std::vector<char *> arguments;
    arguments.reserve(std::size_t(std::max(argc, 1)) + 1);
    arguments.push_back(name.data());
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    return arguments;
}

CDRipperApp::CDRipperApp(Environment environment, QObject *parent)
    : QObject(parent), environment_(std::move(environment)) {
    // Every window of the application, the About box too, carries its icon.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // Under a plain QCoreApplication, or with no application at all, this is skipped and the
        // object still works without an icon.
        QGuiApplication::setWindowIcon(Symbols::applicationIcon());
        QGuiApplication::setDesktopFileName(QLatin1String(programName));
    }
    delegate_ = new RipperDelegate(environment_.delegatePlatform, this);
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, delegate_, &RipperDelegate::applicationWillTerminate);
}

CDRipperApp::~CDRipperApp() {
    // The windows read the models; they go first.
    settings_.reset();
    // The library, the update checker and the delegate are children of this object, so QObject's
    // destructor deletes them only after this body.
    window_.reset();
}

RipLibrary &CDRipperApp::library() {
    if (!library_) {
        auto defaults = environment_.defaults ? environment_.defaults() : AppPaths::userDefaults();
        // Stored before prepareLibrary runs, so a call to library() from within that hook gets
        // this same object instead of making a second one.
        library_ = new RipLibrary(std::move(defaults), environment_.dataDirectory, environment_.ejectDisc, this);
        if (environment_.prepareLibrary)
            environment_.prepareLibrary(*library_);
    }
    return *library_;
}

AppUpdate &CDRipperApp::updates() {
    if (!updates_) {
        auto defaults = environment_.defaults ? environment_.defaults() : AppPaths::userDefaults();
        updates_ = new AppUpdate(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"), std::move(defaults),
                                 environment_.fetchRelease, this);
        if (environment_.updatePlatform)
            updates_->setPlatform(*environment_.updatePlatform);
    }
    return *updates_;
}

// The returned function may outlive this object, hence the QPointer. It answers false only while
// an existing library is busy. It looks at library_ directly, because library() would create one
// just to be asked.
std::function<bool()> CDRipperApp::canRestart() {
    QPointer<CDRipperApp> self = this;
    return [self] { return !self || !self->library_ || !self->library_->busy(); };
}

RipperMainWindow *CDRipperApp::mainWindow() {
    if (window_)
        return window_.get();
    window_ = std::make_unique<RipperMainWindow>();
    connect(window_.get(), &RipperMainWindow::closeRequested, delegate_, &RipperDelegate::requestTermination);

    // The application menu: about, the update command right after it, settings, quit.
    QMenu *appMenu = window_->menuBar()->addMenu(QStringLiteral("&Tavro CD Ripper"));
    // F10 opens the menu, as on other Linux desktops.
    auto *openMenu = new QAction(window_.get());
    openMenu->setShortcut(QKeySequence(Qt::Key_F10));
    // A shortcut works only while its action belongs to a widget, and this action is in no menu.
    window_->addAction(openMenu);
    QMenuBar *bar = window_->menuBar();
    connect(openMenu, &QAction::triggered, bar, [bar, appMenu] {
        bar->setActiveAction(appMenu->menuAction());
        if (!appMenu->actions().isEmpty())
            appMenu->setActiveAction(appMenu->actions().front());
    });
    QAction *about = appMenu->addAction(QStringLiteral("About Tavro CD Ripper"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &CDRipperApp::showAbout);

    AppUpdate &checker = updates();
    updateCommand_ = appMenu->addAction(Text::literalMnemonicText(checker.menuTitle()));
    updateCommand_->setMenuRole(QAction::NoRole);
    updateCommand_->setEnabled(!checker.busy());
    QAction *command = updateCommand_;
    // The title and enabled state were read above, and these connections follow later changes. The
    // command is their context, so they end with the menu although the checker lives longer than
    // the window.
    connect(&checker, &AppUpdate::menuTitleChanged, command,
            [command](const QString &title) { command->setText(Text::literalMnemonicText(title)); });
    connect(&checker, &AppUpdate::busyChanged, command, [command](bool busy) { command->setEnabled(!busy); });
    QPointer<AppUpdate> weakUpdates = &checker;
    auto restart = canRestart();
    connect(command, &QAction::triggered, this, [weakUpdates, restart] {
        if (!weakUpdates)
            return;
        AppUpdate *target = weakUpdates.data();
        // Not tied to the window: the check runs to its end.
        TaskHandle<>::start([target, restart](CancellationToken) { return target->check(false, restart); });
    });

    appMenu->addSeparator();
    settingsCommand_ = appMenu->addAction(QStringLiteral("Settings…"));
    settingsCommand_->setMenuRole(QAction::PreferencesRole);
    settingsCommand_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settingsCommand_, &QAction::triggered, this, &CDRipperApp::showSettings);
    appMenu->addSeparator();
    quitCommand_ = appMenu->addAction(QStringLiteral("Quit Tavro CD Ripper"));
    quitCommand_->setMenuRole(QAction::QuitRole);
    // The theme's quit key; a key scheme without one (qt6ct's default, the offscreen one) gets Ctrl+Q.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quitKeys.isEmpty())
        quitKeys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    quitCommand_->setShortcuts(quitKeys);
    connect(quitCommand_, &QAction::triggered, delegate_, &RipperDelegate::requestTermination);

    // Building the content makes the library, before any start-up task runs.
    content_ = new RipperWindow(&library(), environment_.windowPlatform, window_.get());
    installPages(*content_, library(), environment_.windowPlatform.revealInFileManager);
    window_->setCentralWidget(content_);
    // The tasks wait for the first showing, so building the window through mainWindow() alone does
    // not start them.
    connect(content_, &RipperWindow::firstShown, this, &CDRipperApp::startTasks);
    return window_.get();
}

// Also serves a window that is already open: mainWindow() returns the same one, which is then
// restored, raised and activated. The start-up notification is prepared before the window is shown
// and finished after it is activated.
void CDRipperApp::show(const QByteArray &startupId) {
    RipperMainWindow *window = mainWindow();
    StartupNotification::prepare(window, startupId);
    // Raising a minimized window leaves it minimized: restore it first, keeping it maximized or
    // full screen when it was.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    StartupNotification::finish(window, startupId);
}

// The lambdas capture guarded pointers and not this object, so a task that runs after a model is
// gone finds null and can stop.
void CDRipperApp::startTasks() {
    QPointer<RipperDelegate> delegate = delegate_;
    QPointer<RipLibrary> library = &this->library();
    discTask_ = TaskHandle<>::start([delegate, library](CancellationToken) { return runDiscTask(delegate, library); });
    QPointer<AppUpdate> updates = &this->updates();
    auto restart = canRestart();
    updateTask_ = TaskHandle<>::start(
        [updates, restart](CancellationToken token) { return runUpdateTask(updates, restart, token); });
    emit startupTasksStarted();
}

// The parameters are taken by value because a coroutine keeps them in its frame, while references
// could dangle across the co_await. Without a library nothing happens; without a delegate the
// library still starts, only unmonitored.
Task<void> CDRipperApp::runDiscTask(QPointer<RipperDelegate> delegate, QPointer<RipLibrary> library) {
    if (!library)
        co_return;
    if (delegate)
        delegate->monitorDiscs(library.data());
    auto start = library->start();
    co_await start;
}

// Unlike the disc task, this one hands its cancellation token on, so cancelling it reaches the
// check.
Task<void> CDRipperApp::runUpdateTask(QPointer<AppUpdate> updates, std::function<bool()> canRestart,
                                      CancellationToken token) {
    if (!updates)
        co_return;
    auto check = updates->checkOnLaunch(std::move(canRestart), std::move(token));
    co_await check;
}

// Built once and kept: closing merely hides it, as it isn't set to delete on close, so later calls
// return the same widget with its contents.
QWidget *CDRipperApp::settingsWindow() {
    if (settings_)
        return settings_.get();
    settings_ = std::make_unique<QWidget>();
    settings_->setWindowTitle(QStringLiteral("Settings"));
    auto *layout = new QVBoxLayout(settings_.get());
    updateSettings_ = new AppUpdateSettings(&updates(), settings_.get());
    layout->addWidget(updateSettings_, 0, Qt::AlignCenter);
    settings_->setFixedHeight(settingsHeight);
    // A plain QWidget, unlike a QDialog, doesn't close on Escape by itself.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
        connect(new QShortcut(keys, settings_.get()), &QShortcut::activated, settings_.get(), &QWidget::close);
    return settings_.get();
}

void CDRipperApp::showSettings() {
    QWidget *window = settingsWindow();
    // Opened over the main window (centred, kept on its screen), not where the window manager
    // puts a window without a place.
    if (!window->isVisible() && window_) {
        // Sizes the window to its layout first, since a window not yet shown would otherwise be
        // centred by a provisional size.
        window->adjustSize();
        const QRect over = window_->frameGeometry();
        QRect placed(QPoint(), window->frameGeometry().size());
        placed.moveCenter(over.center());
        if (const QScreen *screen = window_->screen()) {
            const QRect room = screen->availableGeometry();
            // QRect::right() is the last column inside, hence the 1: in a room from 0 to 1919, a
            // window 400 wide can start at 1520 at most. For a window wider than the room, max()
            // gives the left edge, which keeps the bounds of std::clamp in order and the window's
            // start on the screen.
            const int right = std::max(room.left(), room.right() + 1 - placed.width());
            const int bottom = std::max(room.top(), room.bottom() + 1 - placed.height());
            placed.moveTopLeft({std::clamp(placed.left(), room.left(), right), std::clamp(placed.top(), room.top(), bottom)});
        }
        window->move(placed.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

// An About box that is already open is brought forward instead of a second one being made.
void CDRipperApp::showAbout() {
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return;
    }
    // As a child of the main window, the box is destroyed with it if still open.
    auto *box = new QMessageBox(mainWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About Tavro CD Ripper"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Tavro CD Ripper %1").arg(AppPaths::version()));
    box->setIconPixmap(Symbols::applicationIcon().pixmap(64, 64));
    box->setStandardButtons(QMessageBox::Ok);
    pages::fitToTitle(*box);
    about_ = box;
    // open() returns at once, so no nested event loop runs while the box is up.
    box->open();
}

} // namespace tavro
