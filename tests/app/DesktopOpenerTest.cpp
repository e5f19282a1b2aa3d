/*
 * Drives the opener through its fallbacks: a folder or a kept file goes to the file manager first
 * and to the default program second, a file to be opened takes the two the other way round, and an
 * alert comes when both say no. The steps are replaceable hooks that report through a Done
 * callback, so some tests swap in fakes that answer at once while others run the real D-Bus call
 * or a scripted xdg-open. Answers go into shared records, which the tests poll with waitUntil
 * where the reply comes later. The scripted xdg-open is found through the process-wide PATH, so
 * each test that changes PATH also restores it.
 */
#include "app/DesktopOpener.h"

#include "app/AppTestSupport.h"
#include "support/PrivateBus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace tavro;
using namespace tavro::test;

namespace {

// Both the script for the fakes and their log: the two flags are the answers to give, the vectors
// hold what was asked, in order. The flags are read at the moment of each call, so they can be set
// after the opener is built.
struct Steps {
    bool fileManagerAnswers = false;
    bool defaultProgramStarts = false;
    std::vector<QString> fileManager;
    std::vector<QUrl> opened;
    std::vector<std::pair<QString, QString>> alerts;
};

// Each hook holds its own shared_ptr to the record, so the record lives as long as any copy of the
// opener. The fakes call `done` before they return, which means the whole chain has run by the
// time revealFolder, openFile or revealFile comes back and the caller can check without waiting.
DesktopOpener fakeOpener(std::shared_ptr<Steps> steps) {
    DesktopOpener opener;
    opener.showInFileManager = [steps](QString path, DesktopOpener::Done done) {
        steps->fileManager.push_back(path);
        done(steps->fileManagerAnswers);
    };
    opener.openWithDefault = [steps](QUrl url, DesktopOpener::Done done) {
        steps->opened.push_back(url);
        done(steps->defaultProgramStarts);
    };
    opener.alert = [steps](QString message, QString informative) { steps->alerts.emplace_back(message, informative); };
    return opener;
}

// A stand-in xdg-open first on PATH for the object's lifetime: it notes each item it is given in
// "opened" beside it, then does what `behaviour` (shell) says.
class StandInXdgOpen {
public:
    // Puts the script's folder in front of PATH and keeps the old entries behind it, because the
    // script itself needs sh tools such as dirname and sleep. With PATH "/usr/bin" the result is
    // "<dir>/bin:/usr/bin". The temporary directory must outlive this object, so declare it first.
    StandInXdgOpen(const TempDir &dir, const QString &behaviour)
        : folder_(dir.file(QStringLiteral("bin"))), savedPath_(qgetenv("PATH")) {
        // The argument is noted before `behaviour` runs, so a script that exits with an error or
        // kills itself still leaves its line in "opened". QString::arg replaces the %1 alone; the
        // %s stays for the shell's printf.
        dir.write(QStringLiteral("bin/xdg-open"),
                  QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n%1\n")
                      .arg(behaviour)
                      .toUtf8());
        // A file without the execute bit would be passed over in the search through PATH. The call
        // sets the complete permissions, so read and write are named too; sh has to read the
        // script to run it.
        QFile::setPermissions(folder_ + QStringLiteral("/xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(folder_) + ':' + savedPath_);
    }
    // PATH belongs to the whole process: without this, later tests would look for programs in a
    // folder that has been removed.
    ~StandInXdgOpen() { qputenv("PATH", savedPath_); }
    // A copy would put the old PATH back when it is destroyed, while the first object still counts
    // on its own folder being in front.
    StandInXdgOpen(const StandInXdgOpen &) = delete;
    StandInXdgOpen &operator=(const StandInXdgOpen &) = delete;

    // No file means the script was never run, which gives an empty list. Each line ends in a
    // newline, so "a\nb\n" would split into "a", "b" and an empty string; SkipEmptyParts drops the
    // last one.
    QStringList opened() const {
        QFile file(folder_ + QStringLiteral("/opened"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString folder_;
    // Read in the initialiser list, before the constructor's body changes PATH.
    QByteArray savedPath_;
};

} // namespace

// The stand-in file manager on the private bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry for each ShowItems request that arrived: the list of URIs and the start-up ID.
    std::vector<std::pair<QStringList, QString>> calls;
public slots:
    // Qt exports the slot under its own name, with a D-Bus signature taken from its parameters (a
    // string list and a string). Renaming it or changing a parameter type would make the request
    // fail to find it.
    void ShowItems(const QStringList &uris, const QString &startupId) { calls.emplace_back(uris, startupId); }
};

// Runs each entry point against the combinations of answers that change its path. Take "report: no
// program, the file manager shows it": openFile asks the default program, gets false, asks the
// file manager, gets true, so there is one call to each and no alert.
TEST(DesktopOpener, EachWayHandsOverToTheNextAndTheLastOneIsAnAlert) {
    // Selects the path, the method under test and the expected wording together.
    enum class Item { folder, report, kept };
    struct Case {
        const char *name;
        Item item;
        bool fileManagerAnswers;
        bool defaultProgramStarts;
        size_t fileManagerCalls;
        size_t openCalls;
        bool alert;
    };
    // The row "report: its program opens it" expects 0 file manager calls although the file
    // manager would answer, which pins down that a report goes to its program first. The folder
    // and kept rows pin down the opposite order with 0 open calls.
    const Case cases[] = {
        {"folder: the file manager shows it", Item::folder, true, true, 1, 0, false},
        {"folder: no file manager, the default program opens it", Item::folder, false, true, 1, 1, false},
        {"folder: neither", Item::folder, false, false, 1, 1, true},
        {"report: its program opens it", Item::report, true, true, 0, 1, false},
        {"report: no program, the file manager shows it", Item::report, true, false, 1, 1, false},
        {"report: neither", Item::report, false, false, 1, 1, true},
        {"kept file: the file manager shows it", Item::kept, true, true, 1, 0, false},
        {"kept file: no file manager, the default program opens its folder", Item::kept, false, true, 1, 1, false},
        {"kept file: neither", Item::kept, false, false, 1, 1, true},
    };
    const QString folder = QStringLiteral("/music/Artist/Album 1");
    const QString report = folder + QStringLiteral("/Rip Verification.txt");
    // The folder of the kept file, needed by itself because both the default program and the alert
    // are given this folder and not the file.
    const QString data = QStringLiteral("/home/u/.local/share/Tavro");
    const QString kept = data + QStringLiteral("/Rip History (unreadable).json");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so the counts below start at zero.
        auto steps = std::make_shared<Steps>();
        steps->fileManagerAnswers = c.fileManagerAnswers;
        steps->defaultProgramStarts = c.defaultProgramStarts;
        const DesktopOpener opener = fakeOpener(steps);
        const QString path = c.item == Item::folder ? folder : c.item == Item::report ? report : kept;
        switch (c.item) {
        case Item::folder:
            opener.revealFolder(path);
            break;
        case Item::report:
            opener.openFile(path);
            break;
        case Item::kept:
            opener.revealFile(path);
            break;
        }
        // The size is asserted before front() is used, since front() on an empty vector is
        // undefined. A failed ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(steps->fileManager.size(), c.fileManagerCalls);
        if (c.fileManagerCalls) {
            EXPECT_EQ(steps->fileManager.front(), path);
        }
        ASSERT_EQ(steps->opened.size(), c.openCalls);
        if (c.openCalls) {
            // A file shown is shown in its folder: the folder is what the default program gets.
            EXPECT_EQ(steps->opened.front(), QUrl::fromLocalFile(c.item == Item::kept ? data : path));
        }
        ASSERT_EQ(steps->alerts.size(), c.alert ? 1u : 0u);
        if (c.alert) {
            const auto &[message, informative] = steps->alerts.front();
            switch (c.item) {
            case Item::folder:
                EXPECT_EQ(message, QStringLiteral("“Album 1” couldn’t be shown."));
                // Just the end of the text is compared, so the explanation in front of the path
                // can be reworded without touching this check.
                EXPECT_TRUE(informative.endsWith(QStringLiteral("The folder is:\n") + path));
                break;
            case Item::report:
                EXPECT_EQ(message, QStringLiteral("“Rip Verification.txt” couldn’t be opened."));
                EXPECT_TRUE(informative.endsWith(QStringLiteral("The file is:\n") + path));
                break;
            case Item::kept:
                EXPECT_EQ(message, QStringLiteral("“Rip History (unreadable).json” couldn’t be shown."));
                // Here the full text is compared, and it must end in the folder: the message names
                // the file, the details say where to find it.
                EXPECT_EQ(informative, QStringLiteral("Neither a file manager nor a program for folders could be "
                                                      "started. The file is in the folder:\n") +
                                           data);
                break;
            }
        }
    }
}

// The opener must not move on before Done is called, as a real file manager's reply arrives some
// time after the request.
TEST(DesktopOpener, TheFileManagerMayAnswerLater) {
    auto steps = std::make_shared<Steps>();
    DesktopOpener opener = fakeOpener(steps);
    DesktopOpener::Done pending;
    // Keeps the callback instead of answering, which leaves the chain standing at its first step.
    // The other two hooks are still the fakes.
    opener.showInFileManager = [&pending](QString, DesktopOpener::Done done) { pending = std::move(done); };
    opener.revealFolder(QStringLiteral("/music/Album"));
    EXPECT_TRUE(steps->opened.empty());
    ASSERT_TRUE(pending);
    // A late no. The default program's flag is false as well, so this single call runs through the
    // remaining two steps, and one opened URL and one alert are there when it returns.
    pending(false);
    EXPECT_EQ(steps->opened.size(), 1u);
    EXPECT_EQ(steps->alerts.size(), 1u);
}

// Keeps the alert hook of standard() and replaces the two before it with ones that fail, so that
// revealFolder leads to the real message box.
TEST(DesktopOpener, TheAlertIsAMessageBoxWithThePath) {
    TempDir dir;
    DesktopOpener opener = DesktopOpener::standard();
    opener.showInFileManager = [](QString, DesktopOpener::Done done) { done(false); };
    opener.openWithDefault = [](QUrl, DesktopOpener::Done done) { done(false); };
    const QString folder = dir.file(QStringLiteral("Album"));
    opener.revealFolder(folder);
    QMessageBox *box = nullptr;
    // The box is not handed out by the opener, so it is looked for among the visible top-level
    // widgets until it turns up. The assertion also protects the uses of `box` below from a null
    // pointer.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *found = qobject_cast<QMessageBox *>(widget); found && found->isVisible())
                box = found;
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), QStringLiteral("“Album” couldn’t be shown."));
    EXPECT_TRUE(box->informativeText().contains(folder));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // A QPointer turns null when its object is deleted, so it can show that the box is gone; the
    // raw `box` must not be used after the click.
    QPointer<QMessageBox> closing = box;
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitUntil([&] { return closing.isNull(); })); // it cleans up after itself
}

// Calls the real D-Bus function three times: without a connection, on a bus where nobody owns the
// file manager's name, and with the fake service registered.
TEST(DesktopOpener, TheFileManagerIsAskedOverTheBus) {
    if (!PrivateBus::available())
        GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_TRUE(bus.running());
    // The space, the # and the ü all need percent-encoding in a URL. A bare # would start a
    // fragment and cut the path short at "Album ".
    const QString folder = dir.file(QStringLiteral("Artist/Album #1 ü"));

    // Turns the callback into a return value. The answer is held by a shared_ptr because a reply
    // after the time limit would otherwise write to a variable that no longer exists. If no answer
    // comes, the check on waitUntil fails, and true is returned so that the callers expecting
    // false fail too.
    auto ask = [&](QDBusConnection connection) {
        auto answer = std::make_shared<std::optional<bool>>();
        DesktopOpener::showItemOverDBus(connection, folder, [answer](bool shown) { *answer = shown; });
        EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }, std::chrono::seconds(15)));
        return answer->value_or(true);
    };

    // No bus at all.
    EXPECT_FALSE(ask(QDBusConnection(QStringLiteral("tavro-no-such-bus"))));

    // A bus without a file manager.
    QDBusConnection client = bus.connect(QStringLiteral("tavro-opener-client"));
    // Without a working connection the next check would get its false for the same reason as the
    // one before and would not test the missing file manager.
    ASSERT_TRUE(client.isConnected());
    EXPECT_FALSE(ask(client));

    // A file manager that takes the request: the folder's URL, percent-encoded, and no start-up ID.
    QDBusConnection service = bus.connect(QStringLiteral("tavro-opener-service"));
    FakeFileManager fileManager;
    // The object is registered before the name is claimed, so whoever sees the name can also reach
    // the object.
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    EXPECT_TRUE(ask(client));
    // Exactly one: the two earlier attempts must not have been delivered here.
    ASSERT_EQ(fileManager.calls.size(), 1u);
    EXPECT_EQ(fileManager.calls.front().first,
              QStringList{QString::fromUtf8(QUrl::fromLocalFile(folder).toEncoded())});
    EXPECT_TRUE(fileManager.calls.front().first.front().startsWith(QStringLiteral("file:///")));
    EXPECT_TRUE(fileManager.calls.front().second.isEmpty());
    service.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
}

// The desktop's default program is xdg-open, judged by how it ends: one that exits with an error
// at once (no session, no program for the item) showed nothing; one still running after the grace
// period keeps its program in the foreground, and is left running.
TEST(DesktopOpener, XdgOpenIsJudgedByHowItEnds) {
    struct Case {
        const char *name;
        const char *behaviour;
        bool shown;
        // True for the script that outlives its grace period; it selects the short period and the
        // checks on the script's end.
        bool runsOn;
    };
    // In "kill -9 $$" the shell replaces $$ with its own process ID, so the script dies by a
    // signal and has no exit code at all. The last script writes "ended" after its sleep, which
    // proves that it was left to finish.
    const Case cases[] = {
        {"no program for the item", "exit 3", false, false},
        {"the program failed", "exit 4", false, false},
        {"killed", "kill -9 $$", false, false},
        {"handed over", "exit 0", true, false},
        {"still running after the grace period", "sleep 1; : > \"$(dirname \"$0\")/ended\"", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StandInXdgOpen xdgOpen(dir, QString::fromLatin1(c.behaviour));
        const QString report = dir.write(QStringLiteral("Album #1 ü/Rip Verification.txt"), "report");
        auto answers = std::make_shared<std::vector<bool>>();
        // The scripts that end by themselves get 10 seconds, so that even on a slow machine their
        // exit decides and not the timer. The one that sleeps for 1 second gets 150 ms, so there
        // the timer decides.
        DesktopOpener::openWithXdgOpen(QUrl::fromLocalFile(report), [answers](bool shown) { answers->push_back(shown); },
                                       std::chrono::milliseconds(c.runsOn ? 150 : 10000));
        ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }));
        // Comparing the whole vector catches both a wrong answer and a second one.
        EXPECT_EQ(*answers, std::vector<bool>{c.shown});
        // The script gets a plain local path, with # and ü as they are, although the function was
        // given a URL.
        EXPECT_EQ(xdgOpen.opened(), QStringList{report});
        if (c.runsOn) {
            // The answer came while the script was still asleep; the next line then sees it
            // finish, so it was not killed when the grace period ran out.
            EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("bin/ended"))));
            EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(dir.file(QStringLiteral("bin/ended"))); }));
        }
        // Nothing more is said, also not when it ends; and it cleans up after itself.
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
        // Objects given to deleteLater wait for an event loop to take them, and the test body runs
        // outside one. Sending these events here carries out the deletions before the temporary
        // directory and the changed PATH go away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(answers->size(), 1u);
    }
}

// PATH is set to one empty folder, so starting the program itself fails. That has to be reported
// as false through the same callback, once.
TEST(DesktopOpener, NoXdgOpenIsAFailure) {
    TempDir dir;
    QDir().mkpath(dir.file(QStringLiteral("empty")));
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir.file(QStringLiteral("empty"))));
    auto answers = std::make_shared<std::vector<bool>>();
    DesktopOpener::openWithXdgOpen(QUrl::fromLocalFile(dir.path()), [answers](bool shown) { answers->push_back(shown); });
    // The result is stored and not asserted yet, because a failed ASSERT returns at once and would
    // leave the empty PATH to the tests after this one.
    const bool answered = waitUntil([&] { return !answers->empty(); });
    qputenv("PATH", savedPath);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answers, std::vector<bool>{false});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// "Show in File Manager" and "Open Verification Report" on a desktop without a file manager on the
// bus: the alert comes exactly when xdg-open fails too.
TEST(DesktopOpener, AnXdgOpenThatFailsLeadsOnToTheAlert) {
    // Sleeps for 500 ms, well beyond the 150 ms of grace used below. The table stores this very
    // pointer, and the loop later recognises these rows by comparing addresses, so use the
    // variable and not a second copy of the text.
    const char *running = "sleep 0.5; : > \"$(dirname \"$0\")/ended\"";
    enum class Item { folder, report, kept };
    struct Case {
        const char *name;
        const char *behaviour;
        Item item;
        bool alert;
    };
    const Case cases[] = {
        {"folder: xdg-open finds no program", "exit 3", Item::folder, true},
        {"folder: xdg-open's program fails", "exit 4", Item::folder, true},
        {"folder: xdg-open hands it over", "exit 0", Item::folder, false},
        {"folder: xdg-open keeps its program running", running, Item::folder, false},
        {"report: xdg-open finds no program", "exit 3", Item::report, true},
        {"report: xdg-open hands it over", "exit 0", Item::report, false},
        {"report: xdg-open keeps its program running", running, Item::report, false},
        {"kept file: xdg-open finds no program", "exit 3", Item::kept, true},
        {"kept file: xdg-open hands its folder over", "exit 0", Item::kept, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StandInXdgOpen xdgOpen(dir, QString::fromLatin1(c.behaviour));
        const QString report = dir.write(QStringLiteral("Artist/Album #1 ü/Rip Verification.txt"), "report");
        const QString album = QFileInfo(report).path();
        const QString path = c.item == Item::folder ? album : report;
        // 150 ms lies between the scripts that exit at once and the one that sleeps for 500 ms, so
        // both ways of being judged occur in the table.
        DesktopOpener opener = DesktopOpener::standard(std::chrono::milliseconds(150));
        auto fileManager = std::make_shared<QStringList>();
        // Notes the path, then makes the real D-Bus call on a connection that does not exist,
        // which answers false.
        opener.showInFileManager = [fileManager](QString path, DesktopOpener::Done done) {
            fileManager->push_back(path);
            DesktopOpener::showItemOverDBus(QDBusConnection(QStringLiteral("tavro-no-such-bus")), path, done);
        };
        auto answers = std::make_shared<std::vector<bool>>();
        // The standard hook is copied into `open` before the assignment replaces it. Calling
        // opener.openWithDefault from inside the lambda would call the lambda itself without end.
        opener.openWithDefault = [open = opener.openWithDefault, answers](QUrl url, DesktopOpener::Done done) {
            open(url, [answers, done](bool shown) {
                answers->push_back(shown);
                done(shown);
            });
        };
        auto alerts = std::make_shared<QStringList>();
        opener.alert = [alerts](QString message, QString) { alerts->push_back(message); };
        QString alert;
        switch (c.item) {
        case Item::folder:
            opener.revealFolder(path);
            alert = QStringLiteral("“Album #1 ü” couldn’t be shown.");
            break;
        case Item::report:
            opener.openFile(path);
            alert = QStringLiteral("“Rip Verification.txt” couldn’t be opened.");
            break;
        case Item::kept:
            opener.revealFile(path);
            alert = QStringLiteral("“Rip Verification.txt” couldn’t be shown.");
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }));
        // xdg-open never gets the kept file: it would open it rather than show it.
        EXPECT_EQ(xdgOpen.opened(), QStringList{c.item == Item::report ? report : album});
        // The file manager is left out in one situation: a report that xdg-open has taken. Folders
        // and kept files ask it first, and a report asks it after xdg-open has failed.
        EXPECT_EQ(*fileManager, c.item == Item::report && !c.alert ? QStringList() : QStringList{path});
        EXPECT_EQ(*alerts, c.alert ? QStringList{alert} : QStringList());
        // Waits for the sleeping script to write its last file while its folder still exists.
        if (c.behaviour == running) { // the program ends
            EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(dir.file(QStringLiteral("bin/ended"))); }));
        }
        waitUntil([] { return false; }, std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Without a grace period of its own the opener waits long enough for xdg-open to fail: one that
// gives up after half a second (no session, no program for the item) has shown nothing.
TEST(DesktopOpener, TheDefaultGraceLetsALateFailureCount) {
    // The script fails after 500 ms, so a default grace shorter than that would count it as shown.
    // The default is checked in two places, in openWithXdgOpen and in standard().
    TempDir dir;
    StandInXdgOpen xdgOpen(dir, QStringLiteral("sleep 0.5; exit 3"));
    const QString album = dir.file(QStringLiteral("Album"));
    QDir().mkpath(album);

    auto answers = std::make_shared<std::vector<bool>>();
    DesktopOpener::openWithXdgOpen(QUrl::fromLocalFile(album), [answers](bool shown) { answers->push_back(shown); });
    ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }));
    EXPECT_EQ(*answers, std::vector<bool>{false});

    DesktopOpener opener = DesktopOpener::standard();
    opener.showInFileManager = [](QString, DesktopOpener::Done done) { done(false); };
    auto alerts = std::make_shared<QStringList>();
    opener.alert = [alerts](QString message, QString) { alerts->push_back(message); };
    opener.revealFolder(album);
    EXPECT_TRUE(waitUntil([&] { return !alerts->empty(); }));
    EXPECT_EQ(*alerts, QStringList{QStringLiteral("“Album” couldn’t be shown.")});
    // One entry from the direct call and one from revealFolder, both through the same script.
    EXPECT_EQ(xdgOpen.opened(), (QStringList{album, album}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

#include "DesktopOpenerTest.moc"
