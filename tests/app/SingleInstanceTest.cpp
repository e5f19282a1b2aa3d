#include "app/SingleInstance.h"

#include "app/AppTestSupport.h"
#include "support/TempDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// A second start, on a thread of its own while this one runs the first copy's event loop.
SingleInstance::Role secondStart(const QString &path, const QString &fallback,
                                 std::chrono::milliseconds patience = 5s, const QString &privateFolder = {},
                                 const QByteArray &startupId = {}) {
    std::atomic<bool> done = false;
    SingleInstance::Role role = SingleInstance::Role::primary;
    std::thread start([&] {
        SingleInstance second(path, fallback, privateFolder);
        second.setStartupId(startupId);
        role = second.claim(patience);
        done = true;
    });
    waitUntil([&] { return done.load(); }, patience + 10s);
    start.join();
    return role;
}

// A client that connects and sends nothing (or what it is given); -1 when refused.
int connectTo(const QString &path, const QByteArray &send = {}) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::min(std::size_t(name.size()), sizeof(address.sun_path) - 1));
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    if (!send.isEmpty() && ::write(descriptor, send.constData(), std::size_t(send.size())) != send.size()) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// What the server sent before closing, or none while it keeps the connection open.
std::optional<QByteArray> closedWith(int descriptor) {
    QByteArray received;
    for (;;) {
        char buffer[64];
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            received.append(buffer, got);
            continue;
        }
        if (got == 0 || errno == ECONNRESET)
            return received;
        return std::nullopt; // EAGAIN: still open
    }
}

// Runs the event loop until the server closed the connection; what it sent then.
std::optional<QByteArray> waitForClose(int descriptor, int milliseconds) {
    std::optional<QByteArray> result;
    QByteArray sent;
    waitUntil(
        [&] {
            char buffer[64];
            ssize_t got;
            while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0)
                sent.append(buffer, got);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                result = sent;
            return result.has_value();
        },
        std::chrono::milliseconds(milliseconds));
    return result;
}

int openDescriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

struct Places {
    TempDir dir;
    QString runtime = dir.file(QStringLiteral("runtime"));
    QString data = dir.file(QStringLiteral("data/Tavro CD Ripper"));
    QString path = SingleInstance::serverPath(runtime, data);
    QString fallback = SingleInstance::fallbackPath(data);
    Places() { QDir().mkpath(runtime); }
};

// The first copy on places of its own, and the startup IDs it was asked with.
struct RunningCopy {
    Places places;
    SingleInstance first{places.path, places.fallback};
    QSignalSpy activations{&first, &SingleInstance::activationRequested};
    // The requests since the last call, one startup ID each (empty without one).
    QByteArrayList takeRequests() {
        QByteArrayList ids;
        for (const QList<QVariant> &arguments : std::as_const(activations))
            ids.append(arguments.at(0).toByteArray());
        activations.clear();
        return ids;
    }
};

} // namespace

TEST(SingleInstance, ASecondStartIsForwardedToTheRunningCopy) {
    Places places;
    SingleInstance first(places.path, places.fallback);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    EXPECT_EQ(first.path(), places.path);
    EXPECT_EQ(secondStart(places.path, places.fallback), SingleInstance::Role::forwarded);
    ASSERT_EQ(activations.size(), 1);
    EXPECT_EQ(activations.at(0).at(0).toByteArray(), QByteArray()); // started without a startup ID
    // Nothing of it in the data folder.
    EXPECT_FALSE(QFileInfo::exists(places.fallback + QStringLiteral(".lock")));
}

// The launcher's startup ID reaches the running copy as it was; one that cannot be an ID is dropped
// by the start, and the running copy still comes to the front.
TEST(SingleInstance, ASecondStartPassesItsStartupIdOn) {
    struct Case {
        const char *name;
        QByteArray id;
        QByteArray arrives;
    };
    const QByteArray longest(200, 'i');
    const std::vector<Case> cases = {
        {"a launcher's ID", "launcher/org.tavro.CDRipper/4711-0-host_TIME12345",
         "launcher/org.tavro.CDRipper/4711-0-host_TIME12345"},
        {"quotes and backslashes", "id\\\"x\"_TIME9", "id\\\"x\"_TIME9"},
        {"the longest", longest, longest},
        {"too long", QByteArray(201, 'i'), {}},
        {"far too long", QByteArray(5000, 'i'), {}},
        {"a space", "two words", {}},
        {"a line break", "id\nactivate x", {}},
        {"not ASCII", "caf\xc3\xa9_TIME1", {}},
    };
    RunningCopy copy;
    ASSERT_EQ(copy.first.claim(), SingleInstance::Role::primary);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(secondStart(copy.places.path, copy.places.fallback, 5s, {}, test.id), SingleInstance::Role::forwarded);
        EXPECT_EQ(copy.takeRequests(), QByteArrayList{test.arrives});
    }
}

// What the running copy makes of request lines from anything that connects: an ID that cannot be
// one is dropped but the window still comes to the front; only what is no request is refused.
TEST(SingleInstance, TheRunningCopyChecksTheRequestedStartupId) {
    struct Case {
        const char *name;
        QByteArray line;
        bool served;
        QByteArray id;
    };
    const std::vector<Case> cases = {
        {"no ID, as older copies ask", "activate\n", true, {}},
        {"an ID", "activate test-1_TIME12345\n", true, "test-1_TIME12345"},
        {"an empty ID", "activate \n", true, {}},
        {"an oversized ID", "activate " + QByteArray(300, 'x') + "\n", true, {}},
        {"a control character", "activate id\x1b[2J\n", true, {}},
        {"spaces", "activate id with spaces\n", true, {}},
        {"a NUL", QByteArray("activate id\0x\n", 14), true, {}},
        {"no separator", "activatex\n", false, {}},
        {"a line too long for a request", "activate " + QByteArray(600, 'x') + "\n", false, {}},
        {"another request", "quit\n", false, {}},
    };
    RunningCopy copy;
    ASSERT_EQ(copy.first.claim(), SingleInstance::Role::primary);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const int client = connectTo(copy.places.path, test.line);
        ASSERT_GE(client, 0);
        EXPECT_EQ(waitForClose(client, 5000), test.served ? QByteArray("ok\n") : QByteArray());
        ::close(client);
        EXPECT_EQ(copy.takeRequests(), test.served ? QByteArrayList{test.id} : QByteArrayList{});
    }
}

// A lock file that cannot be opened (another user's, or anything but a file) or no runtime folder at
// all: the lock goes into the data folder, which is what one copy per data folder protects.
TEST(SingleInstance, WithoutAUsableRuntimeLockTheDataFolderHoldsIt) {
    struct Case {
        const char *name;
        bool runtimeFolder;
        bool lockUnopenable;
    };
    for (const Case &test : {Case{"no runtime folder", false, false}, Case{"lock not openable", true, true}}) {
        SCOPED_TRACE(test.name);
        Places places;
        const QString path = test.runtimeFolder ? places.path : SingleInstance::serverPath(QString(), places.data);
        if (!test.runtimeFolder) {
            EXPECT_TRUE(path.isEmpty());
        }
        if (test.lockUnopenable) { // a folder in its place cannot be opened, not even by root
            ASSERT_TRUE(QDir().mkpath(places.path + QStringLiteral(".lock")));
        }

        SingleInstance first(path, places.fallback);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
        EXPECT_EQ(first.path(), places.fallback);
        EXPECT_TRUE(QFileInfo(places.fallback + QStringLiteral(".lock")).isFile()); // the data folder was made
        for (int start = 1; start <= 2; ++start) {
            EXPECT_EQ(secondStart(path, places.fallback), SingleInstance::Role::forwarded) << start;
            EXPECT_EQ(activations.size(), start);
        }
    }
}

// Neither the runtime folder nor the data folder can serve: a data folder whose path is too long
// for a socket's address, or one where no lock file can be made (read-only). The socket, and for
// the second the lock, go into a private folder of the user's in the temporary folder.
TEST(SingleInstance, APrivateFolderServesWhereTheDataFolderCannot) {
    struct Case {
        const char *name;
        bool longPath;
        bool lockUnopenable;
    };
    for (const Case &test : {Case{"a data folder path too long for a socket", true, false},
                             Case{"no lock file in the data folder", false, true}}) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const QString data = test.longPath ? dir.file(QString(120, QLatin1Char('d')) + QStringLiteral("/Tavro CD Ripper"))
                                           : dir.file(QStringLiteral("data/Tavro CD Ripper"));
        const QString fallback = SingleInstance::fallbackPath(data);
        if (test.lockUnopenable) { // stands for a read-only folder, which root could still write
            ASSERT_TRUE(QDir().mkpath(fallback + QStringLiteral(".lock")));
        }
        const QString privateFolder = SingleInstance::privateFolder(dir.file(QStringLiteral("tmp")));
        QDir().mkpath(dir.file(QStringLiteral("tmp")));

        SingleInstance first(QString(), fallback, privateFolder);
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
        EXPECT_TRUE(first.path().startsWith(privateFolder + QLatin1Char('/'))) << first.path().toStdString();
        EXPECT_LT(QFile::encodeName(first.path()).size(), 108);
        QElapsedTimer timer;
        timer.start();
        // Four more starts: each one raises the running copy and leaves.
        for (int start = 1; start <= 4; ++start) {
            EXPECT_EQ(secondStart(QString(), fallback, 2s, privateFolder), SingleInstance::Role::forwarded) << start;
            EXPECT_EQ(activations.size(), start);
        }
        EXPECT_LT(timer.elapsed(), 4000);
    }
}

// The private folder is used only while it is this user's alone.
TEST(SingleInstance, APrivateFolderThatIsNotPrivateIsNotUsed) {
    struct Case {
        const char *name;
        std::function<void(const QString &folder)> plant;
    };
    const std::vector<Case> cases = {
        {"open to others", [](const QString &folder) { ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0777), 0);
                                                        ::chmod(QFile::encodeName(folder).constData(), 0777); }},
        {"a link to a folder", [](const QString &folder) {
             ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral(".real")));
             ASSERT_TRUE(QFile::link(folder + QStringLiteral(".real"), folder));
         }},
        {"a file", [](const QString &folder) { QFile file(folder); ASSERT_TRUE(file.open(QIODevice::WriteOnly)); }},
        // Refused as a link, not for what the folder it leads to is.
        {"a link to a private folder of the user's", [](const QString &folder) {
             ASSERT_EQ(::mkdir(QFile::encodeName(folder + QStringLiteral(".real")).constData(), 0700), 0);
             ASSERT_TRUE(QFile::link(folder + QStringLiteral(".real"), folder));
         }},
        // Made private by someone else first (giving it to another user takes root, as the tests run).
        {"another user's private folder", [](const QString &folder) {
             const QByteArray path = QFile::encodeName(folder);
             ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
             ASSERT_EQ(::chown(path.constData(), 4242, 4242), 0) << "giving a folder to another user takes root";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString data = dir.file(QStringLiteral("data/Tavro CD Ripper"));
        const QString fallback = SingleInstance::fallbackPath(data);
        ASSERT_TRUE(QDir().mkpath(fallback + QStringLiteral(".lock")));
        const QString privateFolder = SingleInstance::privateFolder(dir.file(QStringLiteral("tmp")));
        QDir().mkpath(dir.file(QStringLiteral("tmp")));
        c.plant(privateFolder);
        SingleInstance first(QString(), fallback, privateFolder);
        EXPECT_EQ(first.claim(), SingleInstance::Role::primary);
        // Nothing was made in it.
        EXPECT_TRUE(QDir(privateFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    }
}

TEST(SingleInstance, AConnectionThatSendsNothingIsClosed) {
    Places places;
    SingleInstance first(places.path, places.fallback);
    SingleInstance::Limits limits;
    limits.idle = 300ms;
    first.setLimits(limits);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    const int idle = connectTo(places.path);
    const int partial = connectTo(places.path, "activ"); // a request that never ends
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    waitUntil([] { return false; }, 100ms);
    EXPECT_FALSE(closedWith(idle).has_value()); // not at once
    EXPECT_EQ(waitForClose(idle, 5000), QByteArray());
    EXPECT_EQ(waitForClose(partial, 5000), QByteArray());
    ::close(idle);
    ::close(partial);
    EXPECT_EQ(activations.size(), 0);
    // A request is still answered.
    const int request = connectTo(places.path, "activate\n");
    EXPECT_EQ(waitForClose(request, 5000), QByteArray("ok\n"));
    ::close(request);
    EXPECT_EQ(activations.size(), 1);
}

// Today's failure: every idle connection held a descriptor until the process ran out of them.
TEST(SingleInstance, AFloodOfConnectionsHoldsOnlyAFewDescriptors) {
    Places places;
    SingleInstance first(places.path, places.fallback);
    SingleInstance::Limits limits;
    limits.connections = 4;
    limits.idle = 60s;
    first.setLimits(limits);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    const int before = openDescriptors();
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        int client = connectTo(places.path);
        if (client < 0) { // the backlog is full until the server accepts
            QCoreApplication::processEvents();
            client = connectTo(places.path);
        }
        if (client >= 0)
            flood.push_back(client);
    }
    ASSERT_GE(flood.size(), 100u);
    // The server has accepted all it was offered: closed beyond the first few.
    std::size_t open = flood.size();
    waitUntil(
        [&] {
            open = 0;
            for (const int client : flood) {
                pollfd ready{client, POLLIN, 0};
                if (::poll(&ready, 1, 0) == 0)
                    ++open;
            }
            return open <= std::size_t(limits.connections);
        },
        10s);
    EXPECT_LE(open, std::size_t(limits.connections));
    EXPECT_LE(openDescriptors() - before - int(flood.size()), limits.connections + 2);
    for (const int client : flood)
        ::close(client);

    // The idle ones gone, a start gets through.
    EXPECT_EQ(secondStart(places.path, places.fallback), SingleInstance::Role::forwarded);
}

TEST(SingleInstance, AListenerThatStoppedIsOpenedAgain) {
    Places places;
    SingleInstance first(places.path, places.fallback);
    SingleInstance::Limits limits;
    limits.check = 100ms;
    first.setLimits(limits);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    // A clean-up of the runtime folder removes the socket file.
    ASSERT_TRUE(QFile::remove(places.path));
    EXPECT_EQ(secondStart(places.path, places.fallback), SingleInstance::Role::forwarded);

    // An accept that fails for lack of descriptors makes Qt close the server (and remove its
    // socket file). The limit lets one more descriptor be made: the client's.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int spare = ::dup(0);
    ASSERT_GE(spare, 0);
    ::close(spare);
    rlimit tight = limit;
    tight.rlim_cur = rlim_t(spare) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int client = connectTo(places.path);
    waitUntil([&] { return !QFileInfo::exists(places.path); }, 2s); // the accept fails
    const bool closed = !QFileInfo::exists(places.path);
    waitUntil([] { return false; }, 300ms); // opening it again fails as well meanwhile
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(closed);
    ::close(client);
    EXPECT_EQ(secondStart(places.path, places.fallback), SingleInstance::Role::forwarded);
}
