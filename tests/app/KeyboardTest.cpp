// The window used with the keyboard alone: Tab order, toolbar shortcuts, the menu and settings.
#include "app/CDRipperApp.h"
#include "app/RipperPages.h"
#include "app/RipperWindow.h"

#include "library/LookupFixtures.h"
#include "platform/MountWatcher.h"
#include "support/FakeSystem.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// How a focused control is named here: a button by its text, a track field as "trackN/title".
QString focusName(QWidget *widget) {
    // QApplication::focusWidget() is null when no widget of the application has the focus, for
    // example when its window is not active.
    if (!widget)
        return QStringLiteral("(none)");
    // A button without text falls through and is named by its object name, or by its track row if
    // it sits in one.
    if (auto *button = qobject_cast<QAbstractButton *>(widget); button && !button->text().isEmpty())
        return button->text();
    // The fields have the same object names in each row, so the row's name is put in front:
    // "title" inside "track2" becomes "track2/title".
    QWidget *parent = widget->parentWidget();
    if (parent && parent->objectName().startsWith(QStringLiteral("track")))
        return parent->objectName() + QLatin1Char('/') + widget->objectName();
    return widget->objectName();
}

// Presses Tab from `start` until the focus comes back to it; the controls it passed, in order.
QStringList tabCycle(QWidget *window, QWidget *start) {
    // The window must be active already, or setFocus has no effect on focusWidget(). The list
    // begins with the start control, which is not repeated at the end.
    start->setFocus(Qt::OtherFocusReason);
    QStringList names{focusName(QApplication::focusWidget())};
    // The limit ends the loop if Tab never comes back to the start, for example when focus is
    // caught between a few controls. The list then holds 81 names.
    for (int press = 0; press < 80; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() == start)
            break;
        names << focusName(QApplication::focusWidget());
    }
    Q_UNUSED(window);
    return names;
}

// Whether `expected` appears in `names` in this order (other names may come between).
::testing::AssertionResult inOrder(const QStringList &names, const QStringList &expected) {
    // Starting at -1 makes the first search begin at index 0. With the names a, b, c and the
    // expected a, c, it finds 0, searches on from 1 and finds 2. Because each search begins after
    // the last hit, a name expected twice must also occur twice.
    qsizetype at = -1;
    for (const QString &name : expected) {
        const qsizetype found = names.indexOf(name, at + 1);
        if (found < 0)
            return ::testing::AssertionFailure()
                   << name.toStdString() << " is missing or out of order in: " << names.join(QStringLiteral(", ")).toStdString();
        at = found;
    }
    return ::testing::AssertionSuccess();
}

// For a count of 2 this gives track1/title, track1/artist, track2/title, track2/artist: across a
// row first, then down.
QStringList trackFields(int count) {
    QStringList fields;
    for (int number = 1; number <= count; ++number)
        fields << QStringLiteral("track%1/title").arg(number) << QStringLiteral("track%1/artist").arg(number);
    return fields;
}

// Key presses reach shortcuts and focus moves only in an active window, so the tests assert this
// result before they send keys. It is false if the window does not become active in time.
bool activate(QWidget *window) {
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

// Takes the counter by value: parameters are copied into the coroutine's frame, so the count stays
// valid however late the body runs. It reports success each time.
Task<bool> countEject(std::shared_ptr<int> ejects, AudioCDIdentity) {
    ++*ejects;
    co_return true;
}

// Answers an update check without the network. The .invalid domain is reserved and never resolves,
// and the checksum has the 64 hex digits of a SHA-256 value.
Task<PublicAppRelease> noNewRelease(CancellationToken) {
    PublicAppRelease release;
    release.version = QStringLiteral("0.0.1");
    release.url = QUrl(QStringLiteral("https://example.invalid/cd-ripper/0.0.1.zip"));
    release.sha256 = QString(64, QLatin1Char('a'));
    co_return release;
}

} // namespace

// Walks round the window with Tab twice, the second time after a disc with another number of
// tracks has replaced the rows. Names may come in between, so a new control does not break the
// test unless it changes the order of the listed ones.
TEST(Keyboard, TabMovesInReadingOrder) {
    LibraryHarness h;
    h.library->setScanning(false);
    h.library->setDestination(h.temp.file(QStringLiteral("Music")));
    RipperWindow window(h.library.get(), RipperWindow::Platform{});
    installPages(window, *h.library);
    window.resize(1040, 720);
    ASSERT_TRUE(activate(&window));

    // The disc arrives after the window was built, as at every start.
    h.show(makeDisc());
    h.library->setEditions({makeEdition(QUuid::createUuid(), QStringLiteral("Harbour"))});
    // Looks the row up again at each poll, because rows are created and replaced as discs come and
    // go and a pointer kept from before could be stale.
    auto shown = [&](int track) {
        return waitUntil([&] {
            auto *row = window.findChild<QWidget *>(QStringLiteral("track%1").arg(track));
            return row && row->isVisible();
        });
    };
    ASSERT_TRUE(shown(3));
    auto *picker = window.findChild<QWidget *>(QStringLiteral("discPicker"));
    ASSERT_TRUE(picker);
    const QStringList header{QStringLiteral("discPicker"), QStringLiteral("album"), QStringLiteral("artist"),
                             QStringLiteral("editionPicker")};
    const QStringList controls{QStringLiteral("Choose Folder…"), QStringLiteral("Auto Rip"),
                               QStringLiteral("Eject after manual rip"), QStringLiteral("Check with CUETools"),
                               QStringLiteral("Save FLAC image + CUE"), QStringLiteral("Rip CD")};
    // The round starts at the disc picker, so the toolbar's commands, which stand before the page,
    // come at the end of the list.
    QStringList cycle = tabCycle(&window, picker);
    EXPECT_TRUE(inOrder(cycle, header + trackFields(3) + controls));
    // The toolbar's commands are on the way round too, before the page.
    EXPECT_TRUE(inOrder(cycle, {QStringLiteral("Rip CD"), QStringLiteral("Refresh Discs"), QStringLiteral("Eject")}) ||
                inOrder(cycle, {QStringLiteral("Refresh Discs"), QStringLiteral("Eject"), QStringLiteral("discPicker")}));
    // The order check above accepts either of two sequences; these two lines say plainly which
    // button is missing.
    EXPECT_TRUE(cycle.contains(QStringLiteral("Refresh Discs")));
    EXPECT_TRUE(cycle.contains(QStringLiteral("Eject")));

    // Another disc with more tracks: its new rows take the same place.
    h.show(makeDisc(QStringLiteral("/media/Second"), 4));
    ASSERT_TRUE(shown(4));
    cycle = tabCycle(&window, picker);
    EXPECT_TRUE(inOrder(cycle, header + trackFields(4) + controls));
}

TEST(Keyboard, RefreshAndEjectHaveShortcuts) {
    FakeSystem system; // the rescans read its mount table
    TempDir dir;
    // Shared between the test and the eject function given to the library, which counts calls
    // instead of opening a drive.
    auto ejects = std::make_shared<int>(0);
    RipLibrary library(std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat),
                       dir.file(QStringLiteral("data")),
                       [ejects](AudioCDIdentity identity) { return countEject(ejects, std::move(identity)); });
    RipperWindow window(&library, RipperWindow::Platform{});
    installPages(window, library);
    ASSERT_TRUE(activate(&window));
    library.setScanning(false);
    EXPECT_EQ(window.refreshAction()->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(window.ejectAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    // A toolbar button can be reached with Tab only if its focus policy includes TabFocus.
    for (QAction *action : {window.refreshAction(), window.ejectAction()})
        EXPECT_TRUE(window.toolbar()->widgetForAction(action)->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(window.refreshAction()->toolTip(), QStringLiteral("Refresh Discs (F5)"));

    // The scan ID is compared with its earlier value, so the test does not depend on how many
    // scans the start has already made.
    const qint64 before = library.scanID();
    QTest::keyClick(&window, Qt::Key_F5);
    EXPECT_GT(library.scanID(), before);
    // The discs are set by hand below, so the scan has to be over first.
    ASSERT_TRUE(waitUntil([&] { return !library.scanning(); }));

    // Eject acts only with a disc; the toolbar button's focus is as good a place as any.
    AudioCDDisc disc = makeDisc(dir.file(QStringLiteral("Audio CD")));
    library.setDiscs({disc});
    library.setDisc(disc);
    QWidget *ejectButton = window.toolbar()->widgetForAction(window.ejectAction());
    ejectButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ejectButton, Qt::Key_E, Qt::ControlModifier);
    // Waiting for the library to be idle matters as much as the count, because the second eject
    // below needs a library that is not busy.
    EXPECT_TRUE(waitUntil([&] { return *ejects == 1 && !library.busy(); }));

    // Also from a text field.
    library.setDiscs({disc});
    library.setDisc(disc);
    // Owned by the window, which deletes it. A focused text field is offered key presses first and
    // may claim them for editing, so the shortcut is tried from there separately.
    auto *edit = new QLineEdit(&window);
    edit->show();
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return *ejects == 2 && !library.busy(); }));
}

// The application with nothing of the outside world; `terminated` counts the quits.
static CDRipperApp::Environment quietEnvironment(const TempDir &dir, std::shared_ptr<int> terminated = std::make_shared<int>()) {
    // The one settings object is captured by the hook below, so each request for the defaults gets
    // the same instance and sees the values set here.
    auto defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), false);
    CDRipperApp::Environment environment;
    environment.defaults = [defaults] { return defaults; };
    environment.dataDirectory = dir.file(QStringLiteral("data"));
    environment.delegatePlatform.makeMountWatcher = [] { return new platform::MountWatcher(); };
    environment.delegatePlatform.makeMounter = [] { return nullptr; };
    // Answers at once with 0; a real alert would wait for a click that never comes.
    environment.delegatePlatform.runAlert = [](const RipperDelegate::Alert &) { return 0; };
    // Counts instead of quitting, so the test process goes on and can check the application
    // afterwards.
    environment.delegatePlatform.terminate = [terminated] { ++*terminated; };
    environment.windowPlatform = RipperWindow::Platform{};
    environment.fetchRelease = [](QString, CancellationToken token) { return noNewRelease(token); };
    // Starts from the standard set, so hooks that are not replaced in the next lines keep their
    // normal behaviour.
    AppUpdate::Platform updates = AppUpdate::Platform::standard();
    updates.runAlert = [](const AppUpdate::Alert &) { return 0; };
    updates.terminate = [] {};
    environment.updatePlatform = updates;
    return environment;
}

// The start-up tasks of a shown window have ended: nothing of the application runs on after it.
static bool startupEnded(CDRipperApp &app) {
    // isValid() comes first so that a disc task that does not exist yet counts as not ended and
    // the wait goes on.
    return waitUntil([&] {
        return app.discTask().isValid() && app.discTask().isFinished() && app.updateTask().isFinished() &&
               !app.library().scanning();
    });
}

TEST(Keyboard, MenuAndSettingsAnswerTheirKeys) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    // Declared after the fake system and the directory and so destroyed before them: the
    // application uses both until its end.
    CDRipperApp app(quietEnvironment(dir));
    RipperMainWindow *window = app.mainWindow();
    ASSERT_TRUE(activate(window));

    QMenu *menu = window->menuBar()->actions().front()->menu();
    ASSERT_TRUE(menu);
    // The & marks T as the mnemonic, which is what makes Alt+T open this menu in the loop below.
    EXPECT_EQ(menu->title(), QStringLiteral("&Tavro CD Ripper"));
    struct Opener {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    for (const Opener &opener : {Opener{"F10", Qt::Key_F10, Qt::NoModifier}, Opener{"Alt+T", Qt::Key_T, Qt::AltModifier}}) {
        SCOPED_TRACE(opener.name);
        QTest::keyClick(window, opener.key, opener.modifiers);
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        // The first Escape closes the menu, the second takes the keyboard away from the menu bar,
        // which can keep it after the menu has closed. Otherwise the next key might go to the bar.
        QTest::keyClick(menu, Qt::Key_Escape);
        QTest::keyClick(window->menuBar(), Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
        ASSERT_TRUE(activate(window));
    }

    // Opens the settings anew with Ctrl+, for each closing key, so the second round also shows
    // that a closed window can be opened again.
    for (const QKeySequence &closing : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(closing.toString().toStdString());
        ASSERT_TRUE(activate(window));
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QWidget *settings = app.settingsWindow();
        ASSERT_TRUE(waitUntil([&] { return settings->isVisible(); }));
        ASSERT_TRUE(activate(settings));
        QTest::keySequence(settings, closing);
        EXPECT_TRUE(waitUntil([&] { return !settings->isVisible(); }));
    }
    EXPECT_TRUE(startupEnded(app));
}

// The quit key is the platform theme's; a theme whose key scheme has none (the offscreen one here,
// qt6ct's default on a desktop) gets Ctrl+Q, shown in the menu.
TEST(Keyboard, TheQuitCommandAlwaysHasAKey) {
    FakeSystem system;
    TempDir dir;
    auto terminated = std::make_shared<int>(0);
    CDRipperApp app(quietEnvironment(dir, terminated));
    RipperMainWindow *window = app.mainWindow();
    ASSERT_TRUE(activate(window));
    QAction *quit = app.quitCommand();
    ASSERT_TRUE(quit);
    // Works out the expected keys by the same rule as the application: the theme's bindings if
    // there are any, else Ctrl+Q. The test therefore holds under themes of both kinds.
    const QList<QKeySequence> themeKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    const QList<QKeySequence> expected = themeKeys.isEmpty() ? QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Q)}
                                                             : themeKeys;
    EXPECT_EQ(quit->shortcuts(), expected);
    EXPECT_EQ(quit->shortcut(), expected.front());

    QTest::keySequence(window, expected.front());
    // Waits for exactly one call; the application is still alive after it because terminate only
    // counts here.
    EXPECT_TRUE(waitUntil([&] { return *terminated == 1; }));
    EXPECT_TRUE(startupEnded(app));
}
