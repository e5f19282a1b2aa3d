#include "app/DesktopOpener.h"

#include "app/AppTestSupport.h"
#include "support/PrivateBus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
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

struct Steps {
    bool fileManagerAnswers = false;
    bool defaultProgramStarts = false;
    std::vector<QString> fileManager;
    std::vector<QUrl> opened;
    std::vector<std::pair<QString, QString>> alerts;
};

DesktopOpener fakeOpener(std::shared_ptr<Steps> steps) {
    DesktopOpener opener;
    opener.showInFileManager = [steps](QString path, DesktopOpener::Done done) {
        steps->fileManager.push_back(path);
        done(steps->fileManagerAnswers);
    };
    opener.openWithDefault = [steps](QUrl url) {
        steps->opened.push_back(url);
        return steps->defaultProgramStarts;
    };
    opener.alert = [steps](QString message, QString informative) { steps->alerts.emplace_back(message, informative); };
    return opener;
}

} // namespace

// The stand-in file manager on the private bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    std::vector<std::pair<QStringList, QString>> calls;
public slots:
    void ShowItems(const QStringList &uris, const QString &startupId) { calls.emplace_back(uris, startupId); }
};

TEST(DesktopOpener, EachWayHandsOverToTheNextAndTheLastOneIsAnAlert) {
    struct Case {
        const char *name;
        bool file;
        bool fileManagerAnswers;
        bool defaultProgramStarts;
        size_t fileManagerCalls;
        size_t openCalls;
        bool alert;
    };
    const Case cases[] = {
        {"folder: the file manager shows it", false, true, true, 1, 0, false},
        {"folder: no file manager, the default program opens it", false, false, true, 1, 1, false},
        {"folder: neither", false, false, false, 1, 1, true},
        {"report: its program opens it", true, true, true, 0, 1, false},
        {"report: no program, the file manager shows it", true, true, false, 1, 1, false},
        {"report: neither", true, false, false, 1, 1, true},
    };
    const QString folder = QStringLiteral("/music/Artist/Album 1");
    const QString report = folder + QStringLiteral("/Rip Verification.txt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto steps = std::make_shared<Steps>();
        steps->fileManagerAnswers = c.fileManagerAnswers;
        steps->defaultProgramStarts = c.defaultProgramStarts;
        const DesktopOpener opener = fakeOpener(steps);
        const QString path = c.file ? report : folder;
        if (c.file)
            opener.openFile(path);
        else
            opener.revealFolder(path);
        ASSERT_EQ(steps->fileManager.size(), c.fileManagerCalls);
        if (c.fileManagerCalls) {
            EXPECT_EQ(steps->fileManager.front(), path);
        }
        ASSERT_EQ(steps->opened.size(), c.openCalls);
        if (c.openCalls) {
            EXPECT_EQ(steps->opened.front(), QUrl::fromLocalFile(path));
        }
        ASSERT_EQ(steps->alerts.size(), c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(steps->alerts.front().first,
                      c.file ? QStringLiteral("“Rip Verification.txt” couldn’t be opened.")
                             : QStringLiteral("“Album 1” couldn’t be shown."));
            EXPECT_TRUE(steps->alerts.front().second.endsWith(QStringLiteral("\n") + path));
        }
    }
}

TEST(DesktopOpener, TheFileManagerMayAnswerLater) {
    auto steps = std::make_shared<Steps>();
    DesktopOpener opener = fakeOpener(steps);
    DesktopOpener::Done pending;
    opener.showInFileManager = [&pending](QString, DesktopOpener::Done done) { pending = std::move(done); };
    opener.revealFolder(QStringLiteral("/music/Album"));
    EXPECT_TRUE(steps->opened.empty());
    ASSERT_TRUE(pending);
    pending(false);
    EXPECT_EQ(steps->opened.size(), 1u);
    EXPECT_EQ(steps->alerts.size(), 1u);
}

TEST(DesktopOpener, TheAlertIsAMessageBoxWithThePath) {
    TempDir dir;
    DesktopOpener opener = DesktopOpener::standard();
    opener.showInFileManager = [](QString, DesktopOpener::Done done) { done(false); };
    opener.openWithDefault = [](QUrl) { return false; };
    const QString folder = dir.file(QStringLiteral("Album"));
    opener.revealFolder(folder);
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *found = qobject_cast<QMessageBox *>(widget); found && found->isVisible())
                box = found;
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), QStringLiteral("“Album” couldn’t be shown."));
    EXPECT_TRUE(box->informativeText().contains(folder));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    QPointer<QMessageBox> closing = box;
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitUntil([&] { return closing.isNull(); })); // it cleans up after itself
}

TEST(DesktopOpener, TheFileManagerIsAskedOverTheBus) {
    if (!PrivateBus::available())
        GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir dir;
    PrivateBus bus(dir);
    ASSERT_TRUE(bus.running());
    const QString folder = dir.file(QStringLiteral("Artist/Album #1 ü"));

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
    ASSERT_TRUE(client.isConnected());
    EXPECT_FALSE(ask(client));

    // A file manager that takes the request: the folder's URL, percent-encoded, and no start-up ID.
    QDBusConnection service = bus.connect(QStringLiteral("tavro-opener-service"));
    FakeFileManager fileManager;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    EXPECT_TRUE(ask(client));
    ASSERT_EQ(fileManager.calls.size(), 1u);
    EXPECT_EQ(fileManager.calls.front().first,
              QStringList{QString::fromUtf8(QUrl::fromLocalFile(folder).toEncoded())});
    EXPECT_TRUE(fileManager.calls.front().first.front().startsWith(QStringLiteral("file:///")));
    EXPECT_TRUE(fileManager.calls.front().second.isEmpty());
    service.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
}

#include "DesktopOpenerTest.moc"
