// Downloading and verifying an update archive, end to end against a loopback server.
#include "common/AppPaths.h"
#include "common/Digest.h"
#include "common/HttpClient.h"
#include "common/Services.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

using namespace tavro;
using namespace tavro::test;
namespace SU = tavro::TavroSelfUpdater;

namespace {

// The bundle ID each prepare() call asks for. Releases built from a default BundleSpec match it,
// and the "another app" case below does not.
const QString identifier = QStringLiteral("example.tavro.cd-ripper");
const QString releasePath = QStringLiteral("/utilities/cd-ripper/1.4.0/Tavro-CD-Ripper-1.4.0.zip");

// Points the process-wide Services, temporary folder and updater Environment at a loopback server,
// a signing identity and folders that belong to one test. A test builds an archive with release(),
// queues answers on `server`, runs prepare(), then looks at the result and at leftovers().
// Googletest makes a new fixture object for each test, so request counts start afresh.
class Preparation : public SelfUpdaterTest {
protected:
    void SetUp() override {
        SelfUpdaterTest::SetUp();
        identity = SigningIdentity::make();
        Services services = saved;
        // Hosts are compared as names: "localhost" reaches the same machine but is not listed
        // here, which is how the tests get an address that works and yet must be refused.
        services.trustedDownloadHosts = {QStringLiteral("127.0.0.1")};
        services.trustedUpdateScheme = QStringLiteral("http");
        // The server is a member, so it already exists and its port is known when SetUp runs.
        services.trustedUpdatePort = server.port();
        services.updateSigningRoots = identity.rootPem;
        Services::setCurrent(services);
        QDir().mkpath(temporary());
        AppPaths::setTemporaryFolder(temporary());
        SU::Environment environment = SU::Environment::system();
        // Both lambdas run long after SetUp has returned and read the fixture through `this`. A
        // test can therefore assign systemVersion between two prepare() calls, and the environment
        // must not be used once the fixture is gone.
        environment.mainBundlePath = [this] { return dir.file(QStringLiteral("Installed/Tavro CD Ripper.app")); };
        environment.systemVersion = [this] { return systemVersion; };
        SU::Environment::setCurrent(environment);
    }

    // Hidden and System widen the listing to dot files and, on Unix, broken links and special
    // files, so a partial download under an unusual name still counts.
    QStringList leftovers() const {
        return QDir(temporary()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // A sealed release bundle, changed by `edit` after sealing, zipped.
    QByteArray release(const BundleSpec &spec = {}, const std::function<void(const QString &)> &edit = {},
                       const SigningIdentity *signer = nullptr) {
        // The caller gets the archive's bytes, not a path, so nothing depends on this folder after
        // the return.
        TempDir work;
        const QString app = makeBundle(work.file(QStringLiteral("Tavro CD Ripper.app")), spec);
        // Sealing comes before `edit`, so an edit leaves a bundle whose contents no longer match
        // its seal. In the other order the seal would cover the change and the "broken seal" case
        // would test nothing.
        sealBundle(app, signer ? *signer : identity);
        if (edit)
            edit(app);
        zipFolder(app, work.file(QStringLiteral("r.zip")));
        QFile zip(work.file(QStringLiteral("r.zip")));
        zip.open(QIODevice::ReadOnly);
        return zip.readAll();
    }

    // Runs the whole preparation and blocks until it ends; a failure arrives here as the exception
    // the task threw. The defaults describe a good request, so a test passes just the argument it
    // wants to spoil.
    TavroPreparedApp prepare(const QByteArray &zip, QString checksum = {}, QUrl url = {},
                             std::function<void(double)> progress = {}, CancellationToken token = {}) {
        // Empty stands for "the right digest of these bytes", so a test cannot hand an empty
        // checksum to the updater through this helper.
        if (checksum.isEmpty())
            checksum = Digest::sha256Hex(zip);
        if (url.isEmpty())
            url = server.url(releasePath);
        // Version and identifier are fixed here. A mismatch is made by changing the bundle inside
        // the archive, not the request.
        auto task = SU::prepareManagedApp(QStringLiteral("1.4.0"), url, checksum, identifier, DownloadSession::shared(),
                                          std::move(progress), token);
        return syncWait(std::move(task));
    }

    // The updater and the installer throw separate types, each with its own Code, so the caller
    // names the one it expects. An empty optional never equals a code, so comparing the result
    // directly also fails when there is no code.
    template <typename Error>
    std::optional<typename Error::Code> failure(const QByteArray &zip, QString checksum = {}, QUrl url = {}) {
        return errorCodeOf<Error>([&] { prepare(zip, checksum, url); });
    }

    LoopbackHttpServer server;
    SigningIdentity identity;
    // What the updater takes for the running system: major, minor, patch. It is read at each call,
    // not copied in SetUp.
    std::array<qint64, 3> systemVersion{14, 2, 0};
};

LoopbackHttpServer::Reply answer(int status, LoopbackHttpServer::Headers headers = {}, QByteArray body = {}) {
    LoopbackHttpServer::Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
}

// No status line is sent at all, so the client sees a broken connection rather than an HTTP error;
// the two surface as different exception types.
LoopbackHttpServer::Reply dropped() {
    LoopbackHttpServer::Reply reply;
    reply.dropConnection = true;
    return reply;
}

LoopbackHttpServer::Reply zipReply(const QByteArray &zip) {
    LoopbackHttpServer::Reply reply;
    reply.body = zip;
    reply.headers = {{"Content-Type", "application/zip"}};
    return reply;
}

} // namespace

TEST_F(Preparation, AVerifiedReleaseLandsInItsOwnFolder) {
    const QByteArray zip = release();
    server.enqueue(zipReply(zip));
    std::mutex mutex;
    QList<double> fractions;
    // Progress may be reported from a thread other than the test's, hence the lock. The list is
    // read without it further down, once prepare() has returned.
    auto progress = [&](double f) {
        std::lock_guard lock(mutex);
        fractions.append(f);
    };
    // The digest is passed in upper case to show that its letter case does not matter.
    const TavroPreparedApp prepared = prepare(zip, Digest::sha256Hex(zip).toUpper(), {}, progress);

    // A fixed prefix and an upper-case UUID without braces: a fresh name for each update, so two
    // preparations do not share a folder.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tavro-apps-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QFileInfo(prepared.directory).fileName())
                    .hasMatch());
    EXPECT_EQ(QFileInfo(prepared.directory).absolutePath(), temporary());
    EXPECT_EQ(prepared.app, prepared.directory + QStringLiteral("/unpacked/Tavro CD Ripper.app"));
    EXPECT_EQ(prepared.bundleID, identifier);
    EXPECT_EQ(prepared.version, QStringLiteral("1.4.0"));
    EXPECT_TRUE(QFileInfo(prepared.app + QStringLiteral("/bin/tavro-cd-ripper")).isExecutable());
    // The downloaded archive stays beside "unpacked" under a fixed name, byte for byte as served.
    EXPECT_EQ(Digest::sha256Hex([&] {
                  QFile f(prepared.directory + QStringLiteral("/release.zip"));
                  f.open(QIODevice::ReadOnly);
                  return f.readAll();
              }()),
              Digest::sha256Hex(zip));
    // Only the update's folder remains: the session's file was moved into it.
    EXPECT_EQ(leftovers(), QStringList{QFileInfo(prepared.directory).fileName()});
    // ASSERT rather than EXPECT, because front() on an empty list is undefined; the same holds for
    // last() on the fractions below.
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().front().target, releasePath.toUtf8());
    ASSERT_FALSE(fractions.isEmpty());
    EXPECT_DOUBLE_EQ(fractions.last(), 1.0);
    // Equal neighbours are allowed: progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(Preparation, ARedirectIsFollowedOnlyToATrustedAddress) {
    const QByteArray zip = release();
    // Scheme, host and port stay the same and just the path changes, which is enough for the
    // redirect to be followed.
    server.enqueue(answer(302, {{"Location", server.url(QStringLiteral("/mirror/a.zip")).toEncoded()}}));
    server.enqueue(zipReply(zip));
    EXPECT_NO_THROW(prepare(zip));
    EXPECT_EQ(server.requests().last().target, QByteArray("/mirror/a.zip"));

    // This redirect differs from the trusted one in its host name. A good archive is queued behind
    // it, so following it would succeed and show up as a missing error and a fourth request.
    QUrl elsewhere = server.url(QStringLiteral("/a.zip"));
    elsewhere.setHost(QStringLiteral("localhost"));
    server.enqueue(answer(302, {{"Location", elsewhere.toEncoded()}}));
    server.enqueue(zipReply(zip));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(zip), TavroSelfUpdaterError::download);
    // Two requests for the followed redirect and one for the refused one; the last queued reply is
    // never fetched.
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_EQ(leftovers().size(), 1); // the first, successful one
}

TEST_F(Preparation, EveryFailedCheckLeavesNothingBehind) {
    // Seals a bundle that is intact but does not come from the fixture's identity.
    const SigningIdentity stranger = SigningIdentity::make(QStringLiteral("OTHER00000"));
    BundleSpec oldVersion;
    // The right app with a good seal, but 1.3.9 where prepare() asks for 1.4.0.
    oldVersion.version = QStringLiteral("1.3.9");
    BundleSpec otherApp;
    otherApp.identifier = QStringLiteral("example.other");
    BundleSpec future;
    future.minimumSystem = QStringLiteral("99.0");
    const QByteArray good = release();

    TempDir fixtures;
    // Writes archives entry by entry, which allows names such as "app/../x" that zipping a real
    // folder would not give. The path is reused, so the previous archive is removed first.
    auto zipOf = [&](const QList<ZipEntry> &entries) {
        const QString path = fixtures.file(QStringLiteral("z.zip"));
        QFile::remove(path);
        writeZip(path, entries);
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    const QByteArray twoApps = zipOf({{QStringLiteral("A.app/x"), "x", ZipEntry::file, 0644, {}},
                                      {QStringLiteral("B.app/x"), "x", ZipEntry::file, 0644, {}}});
    const QByteArray noApp = zipOf({{QStringLiteral("readme.txt"), "x", ZipEntry::file, 0644, {}}});
    // The name ends in .app, but the entry is a link to a plain folder: a matching name alone must
    // not be accepted.
    const QByteArray linkedApp = zipOf({{QStringLiteral("real/x"), "x", ZipEntry::file, 0644, {}},
                                        {QStringLiteral("Tavro CD Ripper.app"), {}, ZipEntry::symlink, 0777, QStringLiteral("real")}});
    // The path starts inside the app and resolves to "x" beside it.
    const QByteArray climbing = zipOf({{QStringLiteral("Tavro CD Ripper.app/../x"), "x", ZipEntry::file, 0644, {}}});
    const QByteArray empty = zipOf({});

    // Each row fills one of the two expected codes. The empty one is checked too, so the right
    // code from the wrong exception type cannot pass.
    const struct {
        const char *what;
        QByteArray zip;
        std::optional<TavroSelfUpdaterError::Code> updaterError;
        std::optional<TavroManagedInstallError::Code> installError;
        QString checksum;
    } cases[] = {
        {"checksum", good, TavroSelfUpdaterError::checksum, {}, QString(64, QLatin1Char('0'))},
        {"two apps", twoApps, {}, TavroManagedInstallError::unsafeArchive, {}},
        {"no app", noApp, {}, TavroManagedInstallError::unsafeArchive, {}},
        {"linked app", linkedApp, {}, TavroManagedInstallError::unsafeArchive, {}},
        {"climbing entry", climbing, {}, TavroManagedInstallError::unsafeArchive, {}},
        {"empty archive", empty, {}, TavroManagedInstallError::unsafeArchive, {}},
        {"not a zip", QByteArray("PK but not really"), {}, TavroManagedInstallError::unsafeArchive, {}},
        {"broken seal",
         release({}, [](const QString &app) { QFile f(app + "/bin/tavro-cddafs"); f.open(QIODevice::Append); f.write("#"); }),
         {}, TavroManagedInstallError::unsafeArchive, {}},
        {"link out of the app",
         release({}, [](const QString &app) { QFile::link("../../..", app + "/bin/out"); }), {},
         TavroManagedInstallError::unsafeArchive, {}},
        {"another team", release({}, {}, &stranger), TavroSelfUpdaterError::badSignature, {}, {}},
        {"another app", release(otherApp), TavroSelfUpdaterError::badSignature, {}, {}},
        {"another version", release(oldVersion), TavroSelfUpdaterError::wrongApp, {}, {}},
        {"newer system", release(future), {}, TavroManagedInstallError::unsupportedSystem, {}},
    };
    // Rows without a checksum get the true digest from prepare(), so they pass that check and fail
    // at a later one. All rows share one temporary folder, which has to be empty again after each.
    for (const auto &c : cases) {
        server.enqueue(zipReply(c.zip));
        std::optional<TavroSelfUpdaterError::Code> updaterError;
        std::optional<TavroManagedInstallError::Code> installError;
        try {
            // If nothing is thrown both optionals stay empty, which matches no row, so an archive
            // accepted by mistake fails the test.
            prepare(c.zip, c.checksum);
        } catch (const TavroSelfUpdaterError &error) {
            updaterError = error.code();
        } catch (const TavroManagedInstallError &error) {
            installError = error.code();
        } catch (const std::exception &error) {
            ADD_FAILURE() << c.what << ": " << error.what();
        }
        EXPECT_EQ(updaterError, c.updaterError) << c.what;
        EXPECT_EQ(installError, c.installError) << c.what;
        EXPECT_EQ(leftovers(), QStringList()) << c.what;
    }
}

TEST_F(Preparation, AFailedAnswerIsADownloadErrorAndABadReleaseIsRefusedUnasked) {
    const QByteArray zip = release();
    server.enqueue(answer(404, {}, "missing"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(zip), TavroSelfUpdaterError::download);

    // The next three releases are refused before any connection is made: an unlisted host, a
    // digest of 63 digits, and one of 64 characters ending in "g", which is no hex digit. The
    // request count therefore stays at the one 404.
    QUrl foreign = server.url(releasePath);
    foreign.setHost(QStringLiteral("localhost"));
    EXPECT_EQ(failure<TavroManagedInstallError>(zip, {}, foreign), TavroManagedInstallError::invalidRelease);
    EXPECT_EQ(failure<TavroManagedInstallError>(zip, QString(63, QLatin1Char('a'))), TavroManagedInstallError::invalidRelease);
    EXPECT_EQ(failure<TavroManagedInstallError>(zip, QString(63, QLatin1Char('a')) + QLatin1Char('g')),
              TavroManagedInstallError::invalidRelease);
    EXPECT_EQ(server.requestCount(), 1);

    server.enqueue(dropped());
    server.enqueue(dropped()); // the network stack tries a dropped request once more
    // With no HTTP answer to judge, the transport's own URLError comes through instead of the
    // updater's download code.
    EXPECT_THROW(prepare(zip), URLError);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(Preparation, WithoutAnAnnouncedSizeNoProgressIsReported) {
    const QByteArray zip = release();
    LoopbackHttpServer::Reply reply = zipReply(zip);
    // A fraction needs a total. Without one nothing is reported, not even a closing 1.0.
    reply.contentLength = -1;
    server.enqueue(reply);
    std::atomic<int> reports{0};
    EXPECT_NO_THROW(prepare(zip, {}, {}, [&](double) { ++reports; }));
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(Preparation, CancellingDuringTheDownloadRemovesEverything) {
    const QByteArray zip = release();
    LoopbackHttpServer::Reply reply = zipReply(zip);
    // Ten bytes arrive and then nothing, so the download is still under way when the timer fires
    // and a partial file may exist.
    reply.stallAfterBytes = 10;
    server.enqueue(reply);
    CancellationToken token;
    // The timer needs this thread's event loop to run while prepare() waits. The lambda holds a
    // copy of the token, so the test also relies on copies sharing one cancelled state.
    QTimer::singleShot(200, [token] { token.cancel(); });
    EXPECT_THROW(prepare(zip, {}, {}, {}, token), CancellationError);
    EXPECT_EQ(leftovers(), QStringList());
}

// Drives a DownloadSession directly, without unpacking or verifying, so the body need not be a
// zip.
TEST_F(Preparation, AStalledDownloadTimesOut) {
    TempDir scratch;
    AppPaths::setTemporaryFolder(scratch.path());
    LoopbackHttpServer::Reply reply = zipReply(QByteArray(1000, 'x'));
    reply.stallAfterBytes = 10;
    server.enqueue(reply);
    // A session of its own keeps the short idle limit away from the shared one. The job refers to
    // it by reference, so it has to outlive the task; syncWait below sees to that.
    DownloadSession session;
    session.idleTimeout = std::chrono::milliseconds(300);
    auto job = [&session, url = server.url(QStringLiteral("/x.zip"))] {
        return session.download(url, {}, CancellationToken());
    };
    auto task = onWorker(std::move(job));
    try {
        syncWait(std::move(task));
        ADD_FAILURE() << "no time-out";
    } catch (const URLError &error) {
        EXPECT_EQ(error.kind(), URLError::Kind::timedOut);
    }
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(Preparation, TheMinimumSystemVersionIsReadLeniently) {
    // The first three numeric parts count and missing ones become 0. Parts that are empty or not
    // numbers are skipped, not read as 0: "1..x.3" gives 1 and 3, hence 1.3.0. Signs are accepted,
    // and text without any number gives the same result as no entry.
    const struct {
        std::optional<QString> text;
        std::optional<std::array<qint64, 3>> version;
    } cases[] = {
        {QStringLiteral("14"), std::array<qint64, 3>{14, 0, 0}},
        {QStringLiteral("10.15.7.1"), std::array<qint64, 3>{10, 15, 7}},
        {QStringLiteral("1..x.3"), std::array<qint64, 3>{1, 3, 0}},
        {QStringLiteral("+2.-1"), std::array<qint64, 3>{2, -1, 0}},
        {QStringLiteral("x.y"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        TempDir scratch;
        BundleSpec spec;
        spec.minimumSystem = c.text;
        const QString app = makeBundle(scratch.file(QStringLiteral("X.app")), spec);
        EXPECT_EQ(SU::detail::minimumSystemVersion(app), c.version) << c.text.value_or(QStringLiteral("(none)")).toStdString();
    }
    // 14 means 14.0.0: a system of 14.0.0 passes, 13.9.9 does not.
    BundleSpec fourteen;
    fourteen.minimumSystem = QStringLiteral("14");
    const QByteArray zip = release(fourteen);
    // The same archive is used twice and just the system changes. Parts are compared from the
    // left, so 13.9.9 stays below 14.0.0 despite its larger later parts.
    systemVersion = {14, 0, 0};
    server.enqueue(zipReply(zip));
    EXPECT_NO_THROW(prepare(zip));
    systemVersion = {13, 9, 9};
    server.enqueue(zipReply(zip));
    EXPECT_EQ(failure<TavroManagedInstallError>(zip), TavroManagedInstallError::unsupportedSystem);
}
