#include "app/CDRipperApp.h"

#include "app/AppTestSupport.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountWatcher.h"
#include "support/CDDAMount.h"
#include "support/FakeSystem.h"
#include "update/AppUpdateSettings.h"

#include "app/SingleInstance.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMessageBox>
#include <QLocalSocket>
#include <QThread>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

struct Feed {
    int fetches = 0;
    std::vector<AppUpdate::Alert> alerts;
    std::vector<RipperDelegate::Alert> quitAlerts;
    int quitAnswer = 0;
    int terminations = 0;
};

Task<PublicAppRelease> slowRelease(std::shared_ptr<Feed> feed, CancellationToken token) {
    ++feed->fetches;
    auto wait = sleepFor(std::chrono::milliseconds(150), token);
    co_await wait;
    PublicAppRelease release;
    release.version = QStringLiteral("0.0.1");
    release.url = QUrl(QStringLiteral("https://example.invalid/cd-ripper/0.0.1.zip"));
    release.sha256 = QString(64, QLatin1Char('a'));
    co_return release;
}

CDRipperApp::Environment testEnvironment(const TempDir &dir, std::shared_ptr<Feed> feed) {
    auto defaults = temporaryDefaults(dir);
    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    CDRipperApp::Environment environment;
    environment.defaults = [defaults] { return defaults; };
    environment.dataDirectory = dir.file(QStringLiteral("data"));
    environment.delegatePlatform.makeMountWatcher = [] { return new platform::MountWatcher(); };
    environment.delegatePlatform.makeMounter = [] { return nullptr; };
    environment.delegatePlatform.runAlert = [feed](const RipperDelegate::Alert &alert) {
        feed->quitAlerts.push_back(alert);
        return feed->quitAnswer;
    };
    environment.delegatePlatform.terminate = [feed] { ++feed->terminations; };
    environment.windowPlatform.confirmRipAgain = [] { return false; };
    environment.windowPlatform.revealInFileManager = [](QString) {};
    environment.windowPlatform.revealFileInFileManager = [](QString) {};
    environment.fetchRelease = [feed](QString, CancellationToken token) { return slowRelease(feed, token); };
    AppUpdate::Platform updates = AppUpdate::Platform::standard();
    updates.runAlert = [feed](const AppUpdate::Alert &alert) {
        feed->alerts.push_back(alert);
        return 0;
    };
    updates.installedVersion = [] { return QStringLiteral("1.0"); };
    updates.bundleIdentifier = [] { return std::optional<QString>(); };
    updates.terminate = [] {};
    environment.updatePlatform = updates;
    return environment;
}

// The application on a fake system and temporary folders, with the feed above.
struct AppHarness {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    CDRipperApp app{testEnvironment(dir, feed)};

    // Waits (5 s at most) until the disc and update tasks have finished; whether they have.
    bool tasksFinished() {
        return waitUntil([this] { return app.discTask().isFinished() && app.updateTask().isFinished(); }, 5s);
    }
};

} // namespace

TEST(CDRipperApp, ShowingTheWindowStartsTheDiscAndUpdateTasks) {
    AppHarness h;
    CDRipperApp &app = h.app;
    EXPECT_FALSE(app.hasLibrary());
    EXPECT_FALSE(app.hasUpdates());

    RipperMainWindow *window = app.mainWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavro CD Ripper"));
    // 1040 × 720 where the screen has room (the test screen is 800 × 800: the width gives way).
    const QRect room = window->screen()->availableGeometry();
    ASSERT_LT(room.width(), 1040 + CDRipperApp::frameAllowance.width());
    ASSERT_GE(room.height(), 720 + CDRipperApp::frameAllowance.height());
    EXPECT_LT(window->width(), 1040);
    EXPECT_EQ(window->height(), 720);
    // Building the content made the library; nothing has started yet.
    ASSERT_TRUE(app.hasLibrary());
    EXPECT_TRUE(app.library().scanning());
    EXPECT_FALSE(app.library().started());
    EXPECT_FALSE(app.appDelegate()->isMonitoring());
    EXPECT_FALSE(app.discTask().isValid());
    EXPECT_EQ(app.updateCommand()->text(), QStringLiteral("Check for Updates…"));

    app.show();
    ASSERT_TRUE(app.discTask().isValid());
    ASSERT_TRUE(app.updateTask().isValid());
    EXPECT_TRUE(app.appDelegate()->isMonitoring());
    EXPECT_EQ(app.appDelegate()->library(), &app.library());
    // Both run side by side: the launch check has asked the feed before the library is done.
    EXPECT_EQ(h.feed->fetches, 1);

    ASSERT_TRUE(h.tasksFinished());
    EXPECT_TRUE(app.library().started());
    EXPECT_FALSE(app.library().scanning());
    EXPECT_TRUE(app.library().discs().empty());
    EXPECT_TRUE(h.feed->alerts.empty()); // an automatic check with nothing new says nothing

    // Showing the window again starts nothing new.
    window->hide();
    app.show();
    EXPECT_EQ(h.feed->fetches, 1);
}

TEST(CDRipperApp, ShowingTheWindowAgainRestoresItFromMinimized) {
    AppHarness h;
    CDRipperApp &app = h.app;
    app.show();
    RipperMainWindow *window = app.mainWindow();
    // What a second start asks for: the window comes back in the state it had before it was
    // minimized (maximized stays maximized).
    for (const Qt::WindowStates before : {Qt::WindowStates(Qt::WindowNoState), Qt::WindowStates(Qt::WindowMaximized)}) {
        window->setWindowState(before);
        window->setWindowState(window->windowState() | Qt::WindowMinimized);
        QCoreApplication::processEvents();
        ASSERT_TRUE(window->isMinimized());
        app.show();
        QCoreApplication::processEvents();
        EXPECT_FALSE(window->isMinimized()) << int(before);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowState() & ~Qt::WindowActive, before) << int(before);
    }
    h.tasksFinished();
}

TEST(CDRipperApp, CanRestartReadsTheLibraryAtEachCall) {
    AppHarness h;
    CDRipperApp &app = h.app;
    auto canRestart = app.canRestart();
    EXPECT_TRUE(canRestart()); // no library yet: nothing runs
    app.library().setBusy(true);
    EXPECT_FALSE(canRestart());
    app.library().setBusy(false);
    EXPECT_TRUE(canRestart());
}

TEST(CDRipperApp, MenuCommandFollowsTheUpdateChecker) {
    AppHarness h;
    CDRipperApp &app = h.app;
    app.mainWindow();
    QAction *command = app.updateCommand();
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->isEnabled());
    EXPECT_TRUE(command->shortcut().isEmpty());
    // It sits right after the about item of the application menu.
    const auto menuActions = app.mainWindow()->menuBar()->actions().front()->menu()->actions();
    ASSERT_GE(menuActions.size(), 2);
    EXPECT_EQ(menuActions[1], command);

    command->trigger();
    EXPECT_EQ(h.feed->fetches, 1);
    EXPECT_TRUE(app.updates().busy());
    EXPECT_FALSE(command->isEnabled());
    EXPECT_EQ(command->text(), app.updates().menuTitle());
    ASSERT_TRUE(waitUntil([&] { return !app.updates().busy(); }, 5s));
    EXPECT_TRUE(command->isEnabled());
    EXPECT_EQ(command->text(), app.updates().menuTitle());
    EXPECT_EQ(h.feed->alerts.size(), 1u); // a manual check reports that nothing is new
}

TEST(CDRipperApp, SettingsWindowSharesTheOneUpdateChecker) {
    AppHarness h;
    CDRipperApp &app = h.app;
    QWidget *settings = app.settingsWindow();
    ASSERT_TRUE(app.hasUpdates());
    EXPECT_FALSE(app.hasLibrary());
    EXPECT_EQ(settings->height(), 126);
    EXPECT_EQ(app.updateSettings()->updates(), &app.updates());
    app.mainWindow();
    EXPECT_EQ(app.updateSettings()->updates(), &app.updates());
    EXPECT_EQ(app.settingsWindow(), settings);
}

TEST(CDRipperApp, SettingsOpenOverTheMainWindow) {
    AppHarness h;
    CDRipperApp &app = h.app;
    app.show();
    RipperMainWindow *main = app.mainWindow();
    main->resize(main->minimumSize());
    const QRect screen = main->screen()->availableGeometry();
    for (const QPoint place : {QPoint(4, 150), QPoint(screen.right() - 200, screen.bottom() - 150)}) {
        main->move(place);
        QCoreApplication::processEvents();
        app.settingsCommand()->trigger();
        QWidget *settings = app.settingsWindow();
        ASSERT_TRUE(settings->isVisible());
        const QRect shown = settings->frameGeometry();
        EXPECT_TRUE(main->frameGeometry().intersects(shown)) << place.x();
        // The window manager's frame is not known before the window is first shown.
        EXPECT_TRUE(screen.adjusted(-8, -8, 8, 8).contains(shown)) << place.x();
        if (screen.contains(main->frameGeometry())) {
            EXPECT_NEAR(shown.center().x(), main->frameGeometry().center().x(), 4) << place.x();
            EXPECT_NEAR(shown.center().y(), main->frameGeometry().center().y(), 4) << place.x();
        }
        settings->close();
    }
    h.tasksFinished();
}

TEST(CDRipperApp, TheFirstWindowSizeFitsTheScreen) {
    const QSize standard(CDRipperApp::defaultWidth, CDRipperApp::defaultHeight);
    const QSize frame = CDRipperApp::frameAllowance;
    // Available areas in logical pixels: roomy, 1920 × 1080 at a scale factor of 1.5 with and
    // without a panel, 1366 × 768 with a panel, and a screen smaller than the window may be.
    for (const QSize available : {QSize(2560, 1400), QSize(1280, 720), QSize(1280, 688), QSize(1366, 740),
                                  QSize(853, 573), QSize()}) {
        SCOPED_TRACE(available.width() * 10000 + available.height());
        const QSize size = CDRipperApp::firstSize(available);
        EXPECT_LE(size.width(), standard.width());
        EXPECT_LE(size.height(), standard.height());
        if (!available.isValid()) {
            EXPECT_EQ(size, standard); // no screen to go by
            continue;
        }
        EXPECT_LE(size.width() + frame.width(), available.width());
        EXPECT_LE(size.height() + frame.height(), available.height());
        if (available.width() >= standard.width() + frame.width()) {
            EXPECT_EQ(size.width(), standard.width());
        }
        if (available.height() >= standard.height() + frame.height()) {
            EXPECT_EQ(size.height(), standard.height());
        }
    }

    // The real window on the test screen: it opens inside the screen's available area.
    AppHarness h;
    CDRipperApp &app = h.app;
    app.show();
    RipperMainWindow *main = app.mainWindow();
    QCoreApplication::processEvents();
    const QRect room = main->screen()->availableGeometry();
    EXPECT_TRUE(room.contains(main->frameGeometry()))
        << main->frameGeometry().width() << "x" << main->frameGeometry().height();
    h.tasksFinished();
}

TEST(CDRipperApp, TheWindowsCarryTheApplicationIcon) {
    AppHarness h;
    CDRipperApp &app = h.app;

    // The bundled drawing, as the application folder and the menu entry carry it.
    const QString source = QStringLiteral(TAVRO_SOURCE_DIR "/src/app/tavro-cd-ripper.svg");
    QFile bundled(QStringLiteral(":/icons/tavro-cd-ripper.svg"));
    ASSERT_TRUE(bundled.open(QIODevice::ReadOnly));
    QFile original(source);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(bundled.readAll(), original.readAll());

    QImageReader reader(source);
    reader.setScaledSize(QSize(64, 64));
    const QImage expected = reader.read().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull());
    const auto sameDrawing = [&expected](const QIcon &icon) {
        const QImage shown = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
        if (shown.size() != expected.size())
            return false;
        for (int y = 0; y < 64; y += 4)
            for (int x = 0; x < 64; x += 4)
                if (std::abs(qAlpha(shown.pixel(x, y)) - qAlpha(expected.pixel(x, y))) > 8 ||
                    std::abs(qGray(shown.pixel(x, y)) - qGray(expected.pixel(x, y))) > 8)
                    return false;
        return true;
    };
    EXPECT_TRUE(sameDrawing(QGuiApplication::windowIcon()));
    EXPECT_TRUE(sameDrawing(app.mainWindow()->windowIcon()));
    EXPECT_TRUE(sameDrawing(app.settingsWindow()->windowIcon()));

    // About shows it too, and is wide enough for its whole title next to the frame's buttons.
    app.show();
    app.showAbout();
    QMessageBox *about = app.aboutBox();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(waitUntil([&] { return about->isVisible(); }, 5s));
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About Tavro CD Ripper"));
    EXPECT_TRUE(about->text().startsWith(QStringLiteral("Tavro CD Ripper "))) << about->text().toStdString();
    EXPECT_EQ(about->textFormat(), Qt::PlainText);
    ASSERT_FALSE(about->iconPixmap().isNull());
    EXPECT_GE(about->iconPixmap().width(), 48);
    QFont titleFont = about->font();
    titleFont.setBold(true);
    constexpr int frameButtons = 3 * 28;
    EXPECT_GE(about->width(), QFontMetrics(titleFont).horizontalAdvance(about->windowTitle()) + frameButtons);
    about->close();
    ASSERT_TRUE(waitUntil([&] { return app.aboutBox() == nullptr; }, 5s));
    h.tasksFinished();
}

// Qt names the windows after the first argument: it is the program's own name however the program
// was started, and the rest is passed on unchanged.
TEST(CDRipperApp, QtSeesTheProgramsOwnNameFirst) {
    const std::vector<std::string> startedAs = {"/home/me/Applications/Tavro CD Ripper.app/AppRun",
                                                "build/tavro-cd-ripper", "tavro-cd-ripper", "AppRun", ""};
    for (const std::string &first : startedAs) {
        SCOPED_TRACE(first);
        std::string name = first, option = "--reverse", path = "/music/My Album";
        char *argv[] = {name.data(), option.data(), path.data(), nullptr};
        const std::vector<char *> arguments = CDRipperApp::qtArguments(3, argv);
        ASSERT_EQ(arguments.size(), 4u);
        EXPECT_STREQ(arguments[0], CDRipperApp::programName);
        EXPECT_EQ(arguments[1], argv[1]);
        EXPECT_EQ(arguments[2], argv[2]);
        EXPECT_EQ(arguments[3], nullptr);
        EXPECT_EQ(name, first); // the process's own arguments stay as they were
    }
    // No arguments at all still gives Qt a name.
    const std::vector<char *> none = CDRipperApp::qtArguments(0, nullptr);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_STREQ(none[0], "tavro-cd-ripper");
    EXPECT_EQ(none[1], nullptr);
}

TEST(CDRipperApp, ClosingTheWindowIsAQuitRequest) {
    AppHarness h;
    CDRipperApp &app = h.app;
    app.show();
    h.tasksFinished();

    app.library().setBusy(true);
    app.library().setRipping(true);
    h.feed->quitAnswer = 0; // "Keep Ripping"
    EXPECT_FALSE(app.mainWindow()->close());
    EXPECT_EQ(h.feed->quitAlerts.size(), 1u);
    EXPECT_EQ(h.feed->terminations, 0);

    app.library().setBusy(false);
    app.library().setRipping(false);
    app.mainWindow()->close();
    EXPECT_EQ(h.feed->terminations, 1);
    EXPECT_EQ(h.feed->quitAlerts.size(), 1u);
}

namespace {

// The built program, started offscreen with its own home, data, settings, cache and runtime
// folders. The program follows the machine's audio-CD mounts, which other tests create and remove;
// it runs in a mount namespace of its own without them, so it cannot keep their volumes busy.
struct Program {
    QString path;
    QString unshare;

    // None (with the reason) when the program or a private mount namespace is not to be had.
    static std::optional<Program> find(std::string &reason) {
        const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
        if (build.isEmpty()) {
            reason = "TAVRO_BUILD_DIR is not set";
            return std::nullopt;
        }
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty() || QProcess::execute(unshare, {QStringLiteral("-m"), QStringLiteral("--propagation"),
                                                             QStringLiteral("private"), QStringLiteral("true")}) != 0) {
            reason = "no private mount namespace here";
            return std::nullopt;
        }
        return Program{build + QStringLiteral("/tavro-cd-ripper"), unshare};
    }

    // Folders under `home`; the data folder under `data` (a folder name in `home`), the runtime
    // folder shared by all copies started with the same home.
    static QProcessEnvironment environment(const TempDir &home, const QString &data = QStringLiteral("data")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file(data));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.file(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.file(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        return environment;
    }

    // Neither XDG_RUNTIME_DIR nor Qt's own runtime-<user> in the temporary folder ("tmp" in
    // `home`) is a folder.
    static void withoutRuntimeFolder(const TempDir &home, QProcessEnvironment &environment) {
        const passwd *user = ::getpwuid(::geteuid());
        ASSERT_TRUE(user);
        home.write(QStringLiteral("not a folder"), "");
        home.write(QStringLiteral("tmp/runtime-") + QString::fromLocal8Bit(user->pw_name), "");
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("not a folder")));
        environment.insert(QStringLiteral("TMPDIR"), home.file(QStringLiteral("tmp")));
    }

    // The running copy's socket for that environment.
    static QString socket(const TempDir &home, const QString &data = QStringLiteral("data")) {
        return SingleInstance::serverPath(home.path(), home.file(data) + QStringLiteral("/Tavro CD Ripper"));
    }

    void start(QProcess &process, const QProcessEnvironment &environment) const {
        run(process, environment, {path});
    }

    // Runs `command` in the namespace, after detaching the audio-CD mounts it inherited. The
    // mount's type follows the " - " separator: the optional fields before it ("shared:N") differ
    // between namespaces.
    void run(QProcess &process, const QProcessEnvironment &environment, const QStringList &command) const {
        const QString script = QStringLiteral(
            "awk -F ' - ' '{ split($1, f, \" \"); split($2, t, \" \"); if (t[1] == \"fuse.cddafs\") print f[5] }' "
            "/proc/self/mountinfo | while read -r m; do "
            "umount -l \"$(printf '%b' \"$m\")\" 2>/dev/null; done; exec \"$@\"");
        process.setProcessEnvironment(environment);
        process.start(unshare, QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"),
                                           QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                           script, QStringLiteral("sh")} +
                                   command);
    }
};

void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Sends the activation request to the socket; the answer, or what went wrong.
QByteArray askToActivate(const QString &socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return "not connected: " + socket.errorString().toUtf8();
    socket.write("activate\n");
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    return reply;
}

// Waits (up to 30 seconds) until a copy answers on the socket.
bool waitForListener(const QString &socketPath, QProcess &process) {
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Two more starts: each raises the running copy at once and leaves with status 0.
void expectLaterStartsForwarded(const Program &program, const QProcessEnvironment &environment) {
    for (int start = 0; start < 2; ++start) {
        QElapsedTimer timer;
        timer.start();
        QProcess again;
        program.start(again, environment);
        ASSERT_TRUE(again.waitForFinished(30000));
        EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();
        EXPECT_EQ(again.readAllStandardOutput(),
                  QByteArray("Tavro CD Ripper is already running; its window was brought to the front.\n"));
        EXPECT_LT(timer.elapsed(), 8000); // a copy that does not answer is waited for 10 seconds
    }
}

} // namespace

TEST(CDRipperApp, TheProgramRunsWithoutTheAudioCDMountsOfOtherTests) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    QString why;
    if (!fuseAvailable(&why))
        GTEST_SKIP() << why.toStdString();
    TempDir dir;
    MountCleanup cleanup(dir.path());
    SimulatedDrives drives;
    const QString device = drives.add(SimulatedCDDrive::Disc::withTracks({600}, 0, 12));
    platform::AudioCDMounter::Settings settings;
    settings.program = cddafsProgram();
    settings.root = dir.file(QStringLiteral("other test's mounts")); // escaped in the mount table
    settings.mountTimeout = std::chrono::seconds(20);
    const auto mounted = platform::AudioCDMounter::mount(device, settings);
    ASSERT_EQ(mounted.outcome, platform::AudioCDMounter::MountResult::Outcome::mounted) << mounted.message.toStdString();
    ASSERT_EQ(cddaMountsBelow(dir.path()).size(), 1);

    // What the program would see in its namespace.
    QProcess process;
    program->run(process, Program::environment(dir),
                 {QStringLiteral("grep"), QStringLiteral("-c"), QStringLiteral(" - fuse.cddafs "),
                  QStringLiteral("/proc/self/mountinfo")});
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.readAllStandardOutput().trimmed(), QByteArray("0")) << process.readAllStandardError().toStdString();
    // Outside it, the other test's mount stays.
    EXPECT_EQ(cddaMountsBelow(dir.path()).size(), 1);
}

TEST(CDRipperApp, TheProgramStartsOffscreen) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    TempDir home;
    QProcess process;
    program->start(process, Program::environment(home));
    ASSERT_TRUE(process.waitForStarted(5000)) << program->path.toStdString();
    // Still running after its start-up (no crash, no early exit).
    EXPECT_FALSE(process.waitForFinished(2000)) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
    stop(process);
}

TEST(CDRipperApp, ASecondStartBringsTheRunningCopyToTheFrontAndLeaves) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    TempDir home;
    QProcess first;
    program->start(first, Program::environment(home));
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitForListener(Program::socket(home), first)) << first.readAllStandardError().toStdString();

    // The same user and data folder: the second copy asks the first and exits with status 0 once
    // the first has taken the request (passing on the launcher's startup ID, which the first
    // ignores off X11).
    QProcess second;
    QProcessEnvironment launched = Program::environment(home);
    launched.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("launcher-1_TIME12345"));
    program->start(second, launched);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.readAllStandardOutput(),
              QByteArray("Tavro CD Ripper is already running; its window was brought to the front.\n"));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Another data folder (a demo with its own folders) is another copy, in the same runtime folder.
    QProcess other;
    program->start(other, Program::environment(home, QStringLiteral("demo-data")));
    ASSERT_TRUE(other.waitForStarted(5000));
    EXPECT_TRUE(waitForListener(Program::socket(home, QStringLiteral("demo-data")), other))
        << other.readAllStandardError().toStdString();
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_EQ(first.state(), QProcess::Running);

    stop(other);
    stop(first);
    // Once the first copy has quit, a new start runs again.
    QProcess again;
    program->start(again, Program::environment(home));
    ASSERT_TRUE(again.waitForStarted(5000));
    EXPECT_TRUE(waitForListener(Program::socket(home), again)) << again.readAllStandardError().toStdString();
    stop(again);
}

// Without a runtime folder that can hold the lock, the data folder holds it: still one copy.
TEST(CDRipperApp, OneCopyAlsoWhereTheRuntimeFolderCannotHoldTheLock) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    for (const bool runtimeFolder : {true, false}) {
        SCOPED_TRACE(runtimeFolder ? "lock file not openable" : "no runtime folder");
        TempDir home;
        QProcessEnvironment environment = Program::environment(home);
        if (runtimeFolder) {
            // Anything but a file there can't be opened, not even by root (who opens another user's).
            ASSERT_TRUE(QDir().mkpath(Program::socket(home) + QStringLiteral(".lock")));
        } else {
            Program::withoutRuntimeFolder(home, environment);
        }
        const QString socket = SingleInstance::fallbackPath(home.file(QStringLiteral("data/Tavro CD Ripper")));
        QProcess first;
        program->start(first, environment);
        ASSERT_TRUE(first.waitForStarted(5000));
        ASSERT_TRUE(waitForListener(socket, first)) << first.readAllStandardError().toStdString();
        expectLaterStartsForwarded(*program, environment);
        EXPECT_EQ(first.state(), QProcess::Running);
        stop(first);
    }
}

// Neither runtime folder nor data folder can serve: the data folder's path is too long for a
// socket's address, or no lock file can be made in it. Later starts still reach the running copy.
TEST(CDRipperApp, OneCopyAlsoWhereTheDataFolderCannotServe) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    for (const bool longPath : {true, false}) {
        SCOPED_TRACE(longPath ? "data folder path too long for a socket" : "no lock file in the data folder");
        TempDir home;
        const QString data = longPath ? QString(120, QLatin1Char('d')) : QStringLiteral("data");
        QProcessEnvironment environment = Program::environment(home, data);
        Program::withoutRuntimeFolder(home, environment);
        const QString fallback = SingleInstance::fallbackPath(home.file(data) + QStringLiteral("/Tavro CD Ripper"));
        if (!longPath) {
            // Anything but a file there can't be opened, not even by root (who writes a read-only folder).
            ASSERT_TRUE(QDir().mkpath(fallback + QStringLiteral(".lock")));
        }
        const QString privateFolder = SingleInstance::privateFolder(home.file(QStringLiteral("tmp")));
        QProcess first;
        program->start(first, environment);
        ASSERT_TRUE(first.waitForStarted(5000));
        QString socket;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const QFileInfo &entry : QDir(privateFolder).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
                    struct stat file {};
                    if (::lstat(QFile::encodeName(entry.filePath()).constData(), &file) == 0 && S_ISSOCK(file.st_mode))
                        socket = entry.filePath();
                }
                return !socket.isEmpty() || first.state() == QProcess::NotRunning;
            },
            30s));
        ASSERT_TRUE(waitForListener(socket, first)) << first.readAllStandardError().toStdString();
        expectLaterStartsForwarded(*program, environment);
        EXPECT_EQ(first.state(), QProcess::Running);
        stop(first);
    }
}

TEST(CDRipperApp, ASocketLeftByACrashedCopyDoesNotBlockTheNextStart) {
    std::string reason;
    const auto program = Program::find(reason);
    if (!program)
        GTEST_SKIP() << reason;
    TempDir home;
    const QString path = Program::socket(home);
    // A socket file with nobody listening, as a crashed copy leaves it.
    {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(descriptor, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        ASSERT_LT(std::size_t(name.size()), sizeof(address.sun_path));
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(descriptor);
    }
    ASSERT_TRUE(QFileInfo::exists(path));
    ASSERT_TRUE(askToActivate(path).startsWith("not connected"));

    QProcess process;
    program->start(process, Program::environment(home));
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(waitForListener(path, process)) << process.readAllStandardError().toStdString();
    EXPECT_EQ(askToActivate(path), QByteArray("ok\n"));
    EXPECT_EQ(process.state(), QProcess::Running);
    stop(process);
}
