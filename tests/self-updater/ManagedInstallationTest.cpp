// Installing a prepared update for another process, and the one-call self-update.
#include "common/AppPaths.h"
#include "common/Digest.h"
#include "common/Services.h"
#include "self-updater/InfoPlist.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::test;
namespace SU = tavro::TavroSelfUpdater;

namespace {

// Ties the fixture together: it is the bundle ID of the prepared update, the one the signature is
// checked for, and part of the lock file's name.
const QString identifier = QStringLiteral("example.tavro.cd-ripper");

// Empty both when Info.plist cannot be read and when it has no version, so comparing it with a
// version also proves that the app is in place.
std::optional<QString> versionOf(const QString &app) {
    auto info = InfoPlist::read(app);
    return info ? info->text(QStringLiteral("CFBundleShortVersionString")) : std::nullopt;
}

// Sets up version 1.3.0 in a pretend Applications folder and a sealed 1.4.0 in the temporary
// folder, then swaps in services and an environment that the test controls. What a test puts in
// running is reported as the running apps, and programs the updater would start are only recorded
// in launches. GoogleTest builds a new object for every test, so changes to these fields do not
// carry over.
class Managed : public SelfUpdaterTest {
protected:
    void SetUp() override {
        SelfUpdaterTest::SetUp();
        identity = SigningIdentity::make();
        Services services = saved;
        services.updateSigningRoots = identity.rootPem;
        services.trustedDownloadHosts = {QStringLiteral("127.0.0.1")};
        services.trustedUpdateScheme = QStringLiteral("http");
        services.trustedUpdatePort = server.port();
        Services::setCurrent(services);
        // Must come before the paths below, which are built under this folder.
        QDir().mkpath(temporary());
        AppPaths::setTemporaryFolder(temporary());

        folder = dir.file(QStringLiteral("Applications"));
        BundleSpec old;
        old.version = QStringLiteral("1.3.0");
        destination = makeBundle(folder + QStringLiteral("/Tavro CD Ripper.app"), old);
        // The same layout that install() produces: a work folder with the application under
        // "unpacked".
        const QString update = temporary() + QStringLiteral("/tavro-apps-X");
        prepared = {update, makeBundle(update + QStringLiteral("/unpacked/Tavro CD Ripper.app")), identifier,
                    QStringLiteral("1.4.0")};
        // Sealed only once the bundle is complete, because a file added afterwards no longer
        // matches the seal.
        sealBundle(prepared.app, identity);

        // Begins with the real environment and replaces three hooks. They capture this and read
        // the fields when called, so a test can change running after SetUp, but they must not be
        // used once the fixture is gone.
        SU::Environment environment = SU::Environment::system();
        environment.mainBundlePath = [this] { return destination; };
        environment.runningBundleIdentifiers = [this] { return running; };
        environment.launchDetached = [this](const QString &program, const QStringList &arguments) {
            launches.append(QStringList{program} + arguments);
        };
        SU::Environment::setCurrent(environment);
    }

    // Hidden entries are included, since the lock file and staging folders have names that begin
    // with a dot.
    QStringList inFolder() const {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The caller names the error type because refusals come in two: TavroManagedInstallError and
    // TavroSelfUpdaterError.
    template <typename Error>
    std::optional<typename Error::Code> installFailure(const QString &at, const std::optional<QString> &expected) {
        return errorCodeOf<Error>([&] { SU::installManagedApp(prepared, at, expected); });
    }

    LoopbackHttpServer server;
    SigningIdentity identity;
    QString folder;
    QString destination;
    // Not const, so a test can spoil one part of it before installing.
    TavroPreparedApp prepared;
    QStringList running;
    // One list for each start: the program first, then its arguments.
    QList<QStringList> launches;
};

} // namespace

TEST_F(Managed, AnUpdateReplacesTheInstalledCopy) {
    SU::installManagedApp(prepared, destination, QStringLiteral("1.3.0"));
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.4.0"));
    // The signature is checked again at the destination, which shows that the seal survived the
    // copying.
    EXPECT_NO_THROW(SU::verifySignature(destination, SU::defaultTeamID(), identifier));
    // No staging folder and no backup remain; the lock file does, readable by its owner only.
    const QString lock = QStringLiteral(".tavro-") + identifier + QStringLiteral(".lock");
    EXPECT_EQ(inFolder(), (QStringList{lock, QStringLiteral("Tavro CD Ripper.app")}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + QLatin1Char('/') + lock).constData(), &st), 0);
    // The mask drops the file type bits, so just the permissions are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The prepared update stays the caller's.
    EXPECT_TRUE(QFileInfo::exists(prepared.app));
}

TEST_F(Managed, AFreshInstallNeedsAnEmptyDestination) {
    // No expected version means that nothing may be there yet, so the installed 1.3.0 counts as a
    // change.
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, std::nullopt), TavroManagedInstallError::destinationChanged);
    const QString fresh = folder + QStringLiteral("/Fresh.app");
    SU::installManagedApp(prepared, fresh, std::nullopt);
    EXPECT_EQ(versionOf(fresh), QStringLiteral("1.4.0"));
}

TEST_F(Managed, TheDestinationMustBeTheExpectedInstalledCopy) {
    const QString linked = folder + QStringLiteral("/Linked.app");
    QFile::link(destination, linked);
    // The link leads to the right app in the right version and is refused simply for being a link.
    EXPECT_EQ(installFailure<TavroManagedInstallError>(linked, QStringLiteral("1.3.0")), TavroManagedInstallError::destinationChanged);
    EXPECT_EQ(installFailure<TavroManagedInstallError>(folder + QStringLiteral("/Gone.app"), QStringLiteral("1.3.0")),
              TavroManagedInstallError::destinationChanged);
    // An app is there but in another version than the caller expects, which is reported as
    // wrongApp and not as a changed destination.
    EXPECT_EQ(installFailure<TavroSelfUpdaterError>(destination, QStringLiteral("1.2.0")), TavroSelfUpdaterError::wrongApp);

    QDir().mkpath(destination + QStringLiteral("/_PackageReceipt"));
    // An empty receipt is enough: its presence decides, not its contents.
    QFile receipt(destination + QStringLiteral("/_PackageReceipt/receipt"));
    receipt.open(QIODevice::WriteOnly);
    receipt.close();
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, QStringLiteral("1.3.0")), TavroManagedInstallError::appStore);
    // Checked after all the refusals above, so none of them may have touched the installed copy.
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
}

TEST_F(Managed, AnUnusableLocationIsRefused) {
    const QString linkedFolder = dir.file(QStringLiteral("Linked"));
    QFile::link(folder, linkedFolder);
    // A "..", a folder reached through a link, a missing .app suffix, a relative path and a
    // trailing slash. Three of them lead to the installed copy and are still refused, for the form
    // of the path.
    const QStringList places{
        folder + QStringLiteral("/../Applications/Tavro CD Ripper.app"),
        linkedFolder + QStringLiteral("/Tavro CD Ripper.app"),
        folder + QStringLiteral("/Tavro CD Ripper"),
        QStringLiteral("Applications/Tavro CD Ripper.app"),
        destination + QLatin1Char('/'),
    };
    for (const QString &place : places)
        EXPECT_EQ(installFailure<TavroSelfUpdaterError>(place, QStringLiteral("1.3.0")), TavroSelfUpdaterError::readOnlyLocation)
            << place.toStdString();
    // The identifier becomes part of the lock file's name, so one with path components could
    // otherwise name a file outside the folder.
    prepared.bundleID = QStringLiteral("../escape");
    EXPECT_EQ(installFailure<TavroSelfUpdaterError>(destination, QStringLiteral("1.3.0")), TavroSelfUpdaterError::wrongApp);
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
}

TEST_F(Managed, ASecondInstallationWaitsForNoOne) {
    // Held the way another process would hold it.
    const QByteArray lock = QFile::encodeName(folder + QStringLiteral("/.tavro-") + identifier + QStringLiteral(".lock"));
    // flock locks belong to the open file, not to the process, so this second descriptor conflicts
    // with the updater's own even though both live in the test process.
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Reported at once as busy, without waiting for the lock.
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, QStringLiteral("1.3.0")), TavroManagedInstallError::busy);
    ::close(fd);
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
    // Closing the descriptor released the lock, but the file is still there. Its mere existence
    // must not block an installation.
    EXPECT_NO_THROW(SU::installManagedApp(prepared, destination, QStringLiteral("1.3.0")));
}

TEST_F(Managed, ARunningAppOrAnOldBackupStopsItBeforeAnythingMoves) {
    // The environment hook reads this field at the time of the call, so setting it here is enough.
    running = {identifier};
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, QStringLiteral("1.3.0")), TavroManagedInstallError::appRunning);
    running.clear();
    QDir().mkpath(destination + QStringLiteral(".tavro-backup"));
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, QStringLiteral("1.3.0")), TavroManagedInstallError::backupExists);
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
    // Neither refusal may leave a staging folder next to the app.
    for (const QString &name : inFolder())
        EXPECT_FALSE(name.startsWith(QLatin1String(".tavro-stage-"))) << name.toStdString();
}

TEST_F(Managed, ABrokenUpdateIsCaughtInItsStagedCopy) {
    // Added after SetUp sealed the bundle. Even an empty extra file has to stop the installation.
    QFile extra(prepared.app + QStringLiteral("/bin/extra"));
    extra.open(QIODevice::WriteOnly);
    extra.close();
    EXPECT_EQ(installFailure<TavroManagedInstallError>(destination, QStringLiteral("1.3.0")), TavroManagedInstallError::unsafeArchive);
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
    EXPECT_EQ(inFolder().size(), 2); // the lock file and the app
}

TEST_F(Managed, AFailedFinalMovePutsTheInstalledCopyBack) {
    try {
        // A stage that does not exist makes the move into place fail. The old copy must then be
        // back under its own name, and no backup may remain, as a leftover one would stop the next
        // installation with backupExists.
        SU::detail::replaceManagedApp(folder + QStringLiteral("/missing-stage.app"), destination, true);
        ADD_FAILURE() << "the move succeeded";
    } catch (const PosixError &error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_EQ(versionOf(destination), QStringLiteral("1.3.0"));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral(".tavro-backup")));
}

// ---- install ----

TEST_F(Managed, InstallChecksTheDownloadAndStartsTheScriptWithTheDocument) {
    TempDir work;
    const QString app = makeBundle(work.file(QStringLiteral("Tavro CD Ripper.app")));
    sealBundle(app, identity);
    zipFolder(app, work.file(QStringLiteral("u.zip")));
    QFile zipFile(work.file(QStringLiteral("u.zip")));
    zipFile.open(QIODevice::ReadOnly);
    const QByteArray zip = zipFile.readAll();

    LoopbackHttpServer::Reply reply;
    reply.body = zip;
    server.enqueue(reply);
    // The checksum is passed in capitals, although sha256Hex() may write it differently, to show
    // that letter case does not matter.
    syncWait(SU::install(QStringLiteral("1.4.0"), server.url(QStringLiteral("/u.zip")), Digest::sha256Hex(zip).toUpper(),
                         DownloadSession::shared(), SU::defaultTeamID(), QStringLiteral("tavro-install"),
                         QStringLiteral("/music/a.cue"), {}));
    // The process ID is part of the name, and the work folder and the script beside it share this
    // stem.
    const QString stem = temporary() + QStringLiteral("/tavro-install-") + QString::number(::getpid());
    ASSERT_EQ(launches.size(), 1);
    // The script gets the new app, the place to put it and the document to open, in that order.
    EXPECT_EQ(launches[0], (QStringList{QStringLiteral("/bin/sh"), stem + QStringLiteral(".sh"),
                                        stem + QStringLiteral("/unpacked/Tavro CD Ripper.app"), destination,
                                        QStringLiteral("/music/a.cue")}));
    QFile script(stem + QStringLiteral(".sh"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    // Index 17 is the script's eighteenth line, so adding or removing a line above it breaks this
    // check. value() gives an empty array if the script is shorter, where operator[] would read
    // past the end.
    EXPECT_EQ(script.readAll().split('\n').value(17), SU::relaunchLine(QStringLiteral("/music/a.cue"), true).toUtf8());

    // Again without a checksum: the work folder is cleared first.
    server.enqueue(reply);
    syncWait(SU::install(QStringLiteral("1.4.0"), server.url(QStringLiteral("/u.zip")), QString(), DownloadSession::shared(),
                         SU::defaultTeamID(), QStringLiteral("tavro-install"), std::nullopt, {}));
    EXPECT_EQ(launches.size(), 2);
    // Shell, script, new app and destination: without a document the fifth entry is left out, not
    // passed as an empty one.
    EXPECT_EQ(launches[1].size(), 4);
}

TEST_F(Managed, InstallReportsEachFailureByItsCase) {
    TempDir work;
    // Writes the archive under a fixed name, reads it into memory for the server and deletes it,
    // so the next call can use the name again.
    auto zipOf = [&](const QList<ZipEntry> &entries) {
        writeZip(work.file(QStringLiteral("z.zip")), entries);
        QFile f(work.file(QStringLiteral("z.zip")));
        f.open(QIODevice::ReadOnly);
        QByteArray bytes = f.readAll();
        QFile::remove(work.file(QStringLiteral("z.zip")));
        return bytes;
    };
    const QByteArray noApp = zipOf({{QStringLiteral("readme"), "x", ZipEntry::file, 0644, {}}});
    const QByteArray unsafe = zipOf({{QStringLiteral("../x"), "x", ZipEntry::file, 0644, {}}});
    // A complete bundle that was never sealed, so it gets through download, unpacking and the
    // search for an app and fails only at the signature.
    const QByteArray unsigned_ = [&] {
        const QString app = makeBundle(work.file(QStringLiteral("Tavro CD Ripper.app")));
        zipFolder(app, work.file(QStringLiteral("u.zip")));
        QFile f(work.file(QStringLiteral("u.zip")));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // noApp is a valid archive, so in the first two rows only the status or the checksum is wrong;
    // with both in order the same bytes get as far as notFound. The wrong checksum has the 64
    // digits of a real SHA-256, so it fails by value and not by length.
    const struct {
        const char *what;
        int status;
        QByteArray body;
        std::optional<QString> checksum;
        TavroSelfUpdaterError::Code code;
    } cases[] = {
        {"status", 500, noApp, std::nullopt, TavroSelfUpdaterError::download},
        {"checksum", 200, noApp, QString(64, QLatin1Char('A')), TavroSelfUpdaterError::checksum},
        {"not a zip", 200, "garbage", std::nullopt, TavroSelfUpdaterError::unpack},
        {"unsafe entry", 200, unsafe, std::nullopt, TavroSelfUpdaterError::unpack},
        {"no app", 200, noApp, std::nullopt, TavroSelfUpdaterError::notFound},
        {"not sealed", 200, unsigned_, std::nullopt, TavroSelfUpdaterError::badSignature},
    };
    for (const auto &c : cases) {
        LoopbackHttpServer::Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        server.enqueue(reply);
        // Stays empty if install() succeeds, and an empty value equals none of the codes, so an
        // unexpected success fails too.
        std::optional<TavroSelfUpdaterError::Code> code;
        try {
            syncWait(SU::install(QStringLiteral("1.4.0"), server.url(QStringLiteral("/u.zip")), c.checksum,
                                 DownloadSession::shared(), SU::defaultTeamID(), QStringLiteral("tavro-install"),
                                 std::nullopt, {}));
        } catch (const TavroSelfUpdaterError &error) {
            code = error.code();
        }
        EXPECT_EQ(code, c.code) << c.what;
    }
    // No failed update may have started the script.
    EXPECT_TRUE(launches.isEmpty());
    // This name becomes part of the work folder's path, so one that climbs out is refused, here
    // with a PosixError instead of an updater error.
    EXPECT_THROW(syncWait(SU::install(QStringLiteral("1.4.0"), server.url(QStringLiteral("/u.zip")), std::nullopt,
                                      DownloadSession::shared(), SU::defaultTeamID(), QStringLiteral("../escape"),
                                      std::nullopt, {})),
                 PosixError);
}

// ---- the real environment ----

TEST(UpdaterEnvironment, FindsARunningApplicationByItsFolder) {
    TempDir dir;
    // A temporary folder may be mounted so that nothing in it can be executed; the sleeper would
    // then never start, and the test would say nothing about the lookup.
    if (!canExecuteIn(dir.path()))
        GTEST_SKIP() << "programs cannot run from the temporary folder";
    BundleSpec spec;
    // The process ID keeps test runs at the same time from finding each other's app.
    spec.identifier = QStringLiteral("example.tavro.running-") + QString::number(::getpid());
    const QString app = makeBundle(dir.file(QStringLiteral("Running.app")), spec);
    // A copy inside the bundle, because the running process is matched by the folder its program
    // lies in.
    QFile::copy(QStringLiteral("/bin/sleep"), app + QStringLiteral("/bin/sleeper"));
    QFile::setPermissions(app + QStringLiteral("/bin/sleeper"), QFile::ReadOwner | QFile::ExeOwner);
    QProcess sleeper;
    // Five seconds is enough for the lookup, and the program ends by itself should the test stop
    // before kill().
    sleeper.start(app + QStringLiteral("/bin/sleeper"), {QStringLiteral("5")});
    ASSERT_TRUE(sleeper.waitForStarted());
    EXPECT_TRUE(SU::Environment::system().runningBundleIdentifiers().contains(spec.identifier));
    sleeper.kill();
    // Waits until the process is really gone; kill() only sends the signal, and the next lookup
    // could still find it.
    sleeper.waitForFinished();
    EXPECT_FALSE(SU::Environment::system().runningBundleIdentifiers().contains(spec.identifier));
}

TEST(UpdaterEnvironment, ADetachedProgramRunsInItsOwnSession) {
    TempDir dir;
    const QString out = dir.file(QStringLiteral("sid"));
    // $$ is the shell's own process ID and the sixth field of its stat line is the session ID. The
    // number goes to a .part file that is then renamed, so the file the test waits for is complete
    // as soon as it appears.
    SU::Environment::system().launchDetached(QStringLiteral("/bin/sh"),
                                             {QStringLiteral("-c"), QStringLiteral("set -- $(cat /proc/$$/stat); echo $6 > '%1.part' && mv '%1.part' '%1'").arg(out)});
    QElapsedTimer timer;
    timer.start();
    // A detached program is no child to wait for, so its file is polled every 20 ms for up to 5
    // seconds.
    while (!QFileInfo::exists(out) && timer.elapsed() < 5000)
        QTest::qWait(20);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_NE(file.readAll().trimmed().toLongLong(), qint64(::getsid(0)));
    // A program that cannot be started must still be reported to the caller, although it would run
    // detached.
    EXPECT_THROW(SU::Environment::system().launchDetached(dir.file(QStringLiteral("missing")), {}), std::exception);
}
