// Trusted addresses, the code seal and its signature requirement, and the identity test.
#include "common/Services.h"
#include "self-updater/CodeSeal.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

#include <sys/inotify.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::test;
namespace SU = tavro::TavroSelfUpdater;

namespace {

class Trust : public SelfUpdaterTest {
protected:
    void SetUp() override {
        SelfUpdaterTest::SetUp();
        identity = SigningIdentity::make();
        Services services = saved;
        services.updateSigningRoots = identity.rootPem;
        Services::setCurrent(services);
        SU::Environment environment = SU::Environment::system();
        environment.mainBundlePath = [this] { return runningBundle; };
        SU::Environment::setCurrent(environment);
        BundleSpec installed;
        installed.version = QStringLiteral("1.3.0");
        runningBundle = makeBundle(dir.file(QStringLiteral("Installed/Tavro CD Ripper.app")), installed);
        app = makeBundle(dir.file(QStringLiteral("New/Tavro CD Ripper.app")));
        sealBundle(app, identity);
    }

    template <typename Error>
    static std::optional<typename Error::Code> failure(const std::function<void()> &action) {
        return errorCodeOf<Error>(action);
    }

    SigningIdentity identity;
    QString runningBundle;
    QString app;
};

} // namespace

TEST(SelfUpdaterErrors, EveryCaseHasItsFixedMessage) {
    EXPECT_EQ(describe(TavroSelfUpdaterError(TavroSelfUpdaterError::badSignature)),
              QStringLiteral("The update was not signed by Tavro Digital."));
    EXPECT_EQ(TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation).errorDescription(),
              QStringLiteral("Move the app to Applications before updating."));
    EXPECT_EQ(describe(TavroManagedInstallError(TavroManagedInstallError::backupExists)),
              QStringLiteral("A recovery backup already exists beside the app. Restore or move it before retrying."));
    EXPECT_EQ(describe(TavroManagedInstallError(TavroManagedInstallError::appRunning)),
              QStringLiteral("Close the app before updating. Your work will not be interrupted."));
    EXPECT_EQ(describe(TavroManagedInstallError(TavroManagedInstallError::appStore)),
              QStringLiteral("This copy is managed by a package manager. Update it there."));
    EXPECT_EQ(describe(TavroManagedInstallError(TavroManagedInstallError::unsupportedSystem)),
              QStringLiteral("This release requires a newer version of the GNU C Library."));
    EXPECT_EQ(TavroManagedInstallError(TavroManagedInstallError::busy), TavroManagedInstallError(TavroManagedInstallError::busy));
    EXPECT_FALSE(TavroSelfUpdaterError(TavroSelfUpdaterError::download) == TavroSelfUpdaterError(TavroSelfUpdaterError::checksum));
}

TEST(TrustedReleaseURL, AcceptsOnlyTheMakersHostsOverHttps) {
    const struct {
        const char *url;
        bool trusted;
    } cases[] = {
        {"https://downloads.tavro.example/utilities/cd-ripper/1.4.0/app.zip", true},
        {"https://downloads.tavro.example:443/a.zip", true},
        {"https://DOWNLOADS.Tavro.Example/a.zip", true},
        {"https://tavro.example/a.zip", true},
        {"http://downloads.tavro.example/a.zip", false},
        {"https://downloads.tavro.example:8443/a.zip", false},
        {"https://user@downloads.tavro.example/a.zip", false},
        {"https://user:secret@downloads.tavro.example/a.zip", false},
        {"https://evil.downloads.tavro.example/a.zip", false},
        {"https://eviltavro.example/a.zip", false},
        {"https://tavro.example.evil.test/a.zip", false},
        {"//downloads.tavro.example/a.zip", false},
        {"file:///tmp/a.zip", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SU::isTrustedReleaseURL(QUrl(QString::fromUtf8(c.url))), c.trusted) << c.url;
}

TEST_F(Trust, ASealedBundleOfTheTeamPasses) {
    EXPECT_NO_THROW(SU::verifySignature(app, SU::defaultTeamID(), QStringLiteral("example.tavro.cd-ripper")));
    // Absent means the running application's own identifier.
    EXPECT_NO_THROW(SU::verifySignature(app, SU::defaultTeamID()));
    EXPECT_NO_THROW(SU::verifyIdentity(app, QStringLiteral("1.4.0")));
    EXPECT_EQ(CodeSeal::problem(app, std::nullopt), QString());
}

TEST_F(Trust, OpenSSLItselfAcceptsTheDetachedSignature) {
    const QString root = dir.write(QStringLiteral("root.pem"), identity.rootPem);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("cms"), QStringLiteral("-verify"), QStringLiteral("-binary"), QStringLiteral("-inform"),
                   QStringLiteral("DER"), QStringLiteral("-in"), app + QStringLiteral("/_CodeSignature/CodeSignature"),
                   QStringLiteral("-content"), app + QStringLiteral("/_CodeSignature/CodeResources"),
                   QStringLiteral("-CAfile"), root, QStringLiteral("-purpose"), QStringLiteral("any"),
                   QStringLiteral("-out"), QStringLiteral("/dev/null")});
    if (!openssl.waitForStarted())
        GTEST_SKIP() << "no openssl tool";
    ASSERT_TRUE(openssl.waitForFinished());
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
}

TEST_F(Trust, ABrokenSealFailsEvenWithoutARequirement) {
    const struct {
        const char *what;
        std::function<void(const QString &)> damage;
    } cases[] = {
        {"changed file", [](const QString &a) { QFile f(a + "/bin/tavro-cddafs"); f.open(QIODevice::Append); f.write("x"); }},
        {"extra file", [](const QString &a) { QFile f(a + "/bin/extra"); f.open(QIODevice::WriteOnly); }},
        {"missing file", [](const QString &a) { QFile::remove(a + "/bin/tavro-cddafs"); }},
        {"link retargeted", [](const QString &a) { QFile::remove(a + "/AppRun"); QFile::link("bin/tavro-cddafs", a + "/AppRun"); }},
        {"executable bit", [](const QString &a) { QFile::setPermissions(a + "/bin/tavro-cddafs", QFile::ReadOwner | QFile::WriteOwner); }},
        {"no signature", [](const QString &a) { QFile::remove(a + "/_CodeSignature/CodeSignature"); }},
        {"extra seal file", [](const QString &a) { QFile f(a + "/_CodeSignature/more"); f.open(QIODevice::WriteOnly); }},
        {"manifest edited", [](const QString &a) {
             QFile f(a + "/_CodeSignature/CodeResources");
             f.open(QIODevice::Append);
             f.write(" ");
         }},
    };
    for (const auto &c : cases) {
        TempDir scratch;
        const QString copy = makeBundle(scratch.file(QStringLiteral("X.app")));
        sealBundle(copy, identity);
        ASSERT_EQ(CodeSeal::problem(copy, std::nullopt), QString());
        c.damage(copy);
        EXPECT_NE(CodeSeal::problem(copy, std::nullopt), QString()) << c.what;
        EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifySignature(copy, SU::defaultTeamID()); }),
                  TavroSelfUpdaterError::badSignature)
            << c.what;
    }
}

TEST_F(Trust, TheRequirementNamesTheTeamTheRootAndCodeSigning) {
    const struct {
        const char *what;
        SigningIdentity signer;
        QByteArray roots;
        QString team;
    } cases[] = {
        {"another team", SigningIdentity::make(QStringLiteral("OTHER00000")), {}, SU::defaultTeamID()},
        {"untrusted root", SigningIdentity::make(), identity.rootPem, SU::defaultTeamID()},
        {"not for code signing", SigningIdentity::make(QStringLiteral("TAVRO00000"), false), {}, SU::defaultTeamID()},
        {"no trusted roots set", identity, QByteArray("-"), SU::defaultTeamID()},
    };
    for (const auto &c : cases) {
        TempDir scratch;
        const QString copy = makeBundle(scratch.file(QStringLiteral("X.app")));
        sealBundle(copy, c.signer);
        Services services = Services::current();
        services.updateSigningRoots = c.roots.isEmpty() ? c.signer.rootPem : (c.roots == "-" ? QByteArray() : c.roots);
        Services::setCurrent(services);
        EXPECT_EQ(CodeSeal::problem(copy, std::nullopt), QString()) << c.what;
        EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifySignature(copy, c.team); }),
                  TavroSelfUpdaterError::badSignature)
            << c.what;
    }
}

TEST_F(Trust, AnUpdatesInfoPlistIsNotReadBeforeItsSealIsTrusted) {
    // Signed by a root nobody trusts: the seal fails before a byte of the bundle is parsed.
    const QString copy = makeBundle(dir.file(QStringLiteral("Stranger/X.app")));
    sealBundle(copy, SigningIdentity::make());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(copy + QStringLiteral("/Info.plist")).constData(), IN_OPEN), 0);
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifySignature(copy, SU::defaultTeamID()); }),
              TavroSelfUpdaterError::badSignature);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "Info.plist was opened";
    ::close(watch);
}

TEST_F(Trust, AnotherIdentifierFailsAsABadSignature) {
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifySignature(app, SU::defaultTeamID(), QStringLiteral("example.other")); }),
              TavroSelfUpdaterError::badSignature);
    // A running application without an identifier expects none.
    QFile::remove(runningBundle + QStringLiteral("/Info.plist"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifySignature(app, SU::defaultTeamID()); }),
              TavroSelfUpdaterError::badSignature);
}

TEST_F(Trust, IdentityNeedsTheIdentifierAndTheExactVersion) {
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifyIdentity(app, QStringLiteral("1.4")); }),
              TavroSelfUpdaterError::wrongApp);
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifyIdentity(app, QStringLiteral("1.4.0"), QStringLiteral("x.y")); }),
              TavroSelfUpdaterError::wrongApp);
    QFile::remove(app + QStringLiteral("/Info.plist"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>([&] { SU::verifyIdentity(app, QStringLiteral("1.4.0")); }),
              TavroSelfUpdaterError::wrongApp);
}

TEST_F(Trust, TheRunningBundleIsReadFromItsInfoPlist) {
    EXPECT_EQ(SU::mainBundleIdentifier(), QStringLiteral("example.tavro.cd-ripper"));
    EXPECT_EQ(SU::mainBundleShortVersion(), QStringLiteral("1.3.0"));
    runningBundle = dir.file(QStringLiteral("Nowhere.app"));
    EXPECT_EQ(SU::mainBundleIdentifier(), std::nullopt);
}
