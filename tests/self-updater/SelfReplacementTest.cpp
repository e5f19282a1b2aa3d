// Scheduling the replacement script, and the script itself run against throw-away folders.
#include "common/AppPaths.h"
#include "common/Services.h"
#include "self-updater/InfoPlist.h"
#include "self-updater/SelfUpdaterInternals.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::test;
namespace SU = tavro::TavroSelfUpdater;

namespace {

const QString identifier = QStringLiteral("example.tavro.cd-ripper");

struct Launch {
    QString program;
    QStringList arguments;
};

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::optional<QString> versionOf(const QString &app) {
    auto info = InfoPlist::read(app);
    return info ? info->text(QStringLiteral("CFBundleShortVersionString")) : std::nullopt;
}

// A process identifier that no process has now.
long long finishedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class Replacement : public SelfUpdaterTest {
protected:
    void SetUp() override {
        SelfUpdaterTest::SetUp();
        identity = SigningIdentity::make();
        Services services = saved;
        services.updateSigningRoots = identity.rootPem;
        Services::setCurrent(services);
        QDir().mkpath(temporary());
        AppPaths::setTemporaryFolder(temporary());

        marker = dir.file(QStringLiteral("launches.txt"));
        BundleSpec old;
        old.version = QStringLiteral("1.3.0");
        old.launchMarker = marker;
        installed = makeBundle(dir.file(QStringLiteral("Applications/Tavro CD Ripper.app")), old);
        BundleSpec next;
        next.launchMarker = marker;
        const QString update = temporary() + QStringLiteral("/tavro-apps-0A1B2C3D-0000-4000-8000-00000000ABCD");
        prepared = {update, makeBundle(update + QStringLiteral("/unpacked/Tavro CD Ripper.app"), next), identifier,
                    QStringLiteral("1.4.0")};
        sealBundle(prepared.app, identity);

        SU::Environment environment = SU::Environment::system();
        environment.mainBundlePath = [this] { return installed; };
        environment.launchDetached = [this](const QString &program, const QStringList &arguments) {
            launches.append({program, arguments});
        };
        SU::Environment::setCurrent(environment);
    }

    QString scriptPath() const {
        return temporary() + QStringLiteral("/tavro-apps-0A1B2C3D-0000-4000-8000-00000000ABCD-") +
               QString::number(::getpid()) + QStringLiteral(".sh");
    }

    void schedule(bool relaunch = true, std::function<bool()> test = [] { return true; }) {
        syncWait(SU::scheduleSelfUpdate(prepared, relaunch, true, std::move(test)));
    }

    template <typename Error>
    std::optional<typename Error::Code> failure(std::function<bool()> test = [] { return true; }) {
        return errorCodeOf<Error>([&] { schedule(true, std::move(test)); });
    }

    // Runs a replacement script made for a process that has already ended, and waits for it.
    void runScript(const QString &relaunch, const QStringList &arguments) {
        const QString script = dir.write(QStringLiteral("tmp/replace.sh"),
                                         SU::detail::replacementScript(finishedProcess(), QString(), relaunch).toUtf8());
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), QStringList{script} + arguments);
        ASSERT_TRUE(shell.waitForFinished(10000));
        EXPECT_FALSE(QFileInfo::exists(script));
    }

    // Waits for the relaunched program (started in the background) to write its line; the line is
    // not awaited where programs cannot run from the test folder.
    QByteArray launched(const QByteArray &expected) const {
        if (!canExecuteIn(dir.path()))
            return expected;
        QElapsedTimer timer;
        timer.start();
        while (readAll(marker).isEmpty() && timer.elapsed() < 5000)
            QTest::qWait(20);
        return readAll(marker);
    }

    QStringList besideInstalled() const {
        return QDir(QFileInfo(installed).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    SigningIdentity identity;
    QString marker;
    QString installed;
    TavroPreparedApp prepared;
    QList<Launch> launches;
};

} // namespace

TEST(ReplacementScript, RelaunchLinesStartTheFolderAtTheSecondArgument) {
    const QString document = QStringLiteral("/home/u/a.cue");
    EXPECT_EQ(SU::relaunchLine(std::nullopt, true), QStringLiteral("\"$2/AppRun\" </dev/null >/dev/null 2>&1 &"));
    EXPECT_EQ(SU::relaunchLine(document, true), QStringLiteral("\"$2/AppRun\" \"$3\" </dev/null >/dev/null 2>&1 &"));
    EXPECT_EQ(SU::relaunchLine(std::nullopt, false),
              QStringLiteral("TAVRO_LAUNCH_INACTIVE=1 \"$2/AppRun\" </dev/null >/dev/null 2>&1 &"));
    EXPECT_EQ(SU::relaunchLine(document, false),
              QStringLiteral("TAVRO_LAUNCH_INACTIVE=1 \"$2/AppRun\" \"$3\" </dev/null >/dev/null 2>&1 &"));
}

TEST(ReplacementScript, HasItsNineteenLines) {
    EXPECT_EQ(SU::replacementCommands().split(QLatin1Char('\n')).size(), 13);
    EXPECT_FALSE(SU::replacementCommands().endsWith(QLatin1Char('\n')));
    const QStringList lines = SU::detail::replacementScript(4242, QString(), QString()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 19);
    EXPECT_EQ(lines[0], QStringLiteral("#!/bin/sh"));
    EXPECT_EQ(lines[2], QStringLiteral("while kill -0 4242 2>/dev/null; do sleep 0.2; done"));
    EXPECT_EQ(lines[3], QString());
    EXPECT_EQ(lines[17], QString());
    EXPECT_EQ(lines[18], QStringLiteral("rm -rf \"$update_root\" \"$0\""));
    // sh itself accepts it.
    TempDir dir;
    QProcess check;
    check.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), dir.write(QStringLiteral("s.sh"), lines.join(QLatin1Char('\n')).toUtf8())});
    ASSERT_TRUE(check.waitForFinished());
    EXPECT_EQ(check.exitCode(), 0);
}

TEST_F(Replacement, SchedulingWritesTheScriptAndStartsItWithSh) {
    schedule();
    ASSERT_EQ(launches.size(), 1);
    EXPECT_EQ(launches[0].program, QStringLiteral("/bin/sh"));
    EXPECT_EQ(launches[0].arguments, (QStringList{scriptPath(), prepared.app, installed}));
    EXPECT_EQ(readAll(scriptPath()),
              SU::detail::replacementScript(::getpid(), QString(), SU::relaunchLine(std::nullopt, true)).toUtf8());
    EXPECT_FALSE(QFileInfo(scriptPath()).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(prepared.app)); // the script owns the update now

    schedule(false);
    ASSERT_EQ(launches.size(), 2);
    EXPECT_EQ(readAll(scriptPath()).split('\n').value(17), QByteArray());
}

TEST_F(Replacement, ALastMomentRefusalWritesNothing) {
    int asked = 0;
    EXPECT_THROW(schedule(true, [&] { return ++asked, false; }), CancellationError);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(QFileInfo::exists(scriptPath()));
    EXPECT_TRUE(launches.isEmpty());
}

TEST_F(Replacement, AnUnusableLocationOrUpdateIsRefusedBeforeTheLastMomentTest) {
    int asked = 0;
    auto test = [&] { return ++asked, true; };

    QDir().mkpath(installed + QStringLiteral(".bak"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::readOnlyLocation);
    QDir(installed + QStringLiteral(".bak")).removeRecursively();

    const QString real = installed;
    installed = makeBundle(dir.file(QStringLiteral("build/tavro-cd-ripper")));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::readOnlyLocation);
    installed = real;

    prepared.bundleID = QStringLiteral("example.other");
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::wrongApp);
    prepared.bundleID = identifier;

    prepared.version = QStringLiteral("1.5.0");
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::wrongApp);
    prepared.version = QStringLiteral("1.4.0");

    QFile::link(QStringLiteral("/etc"), prepared.app + QStringLiteral("/bin/etc"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::badSignature);
    QFile::remove(prepared.app + QStringLiteral("/bin/etc"));

    QFile::remove(installed + QStringLiteral("/Info.plist"));
    EXPECT_EQ(failure<TavroSelfUpdaterError>(test), TavroSelfUpdaterError::wrongApp);

    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(launches.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(scriptPath()));
}

TEST_F(Replacement, TheScriptSwapsRelaunchesAndCleansUp) {
    runScript(SU::relaunchLine(std::nullopt, true), {prepared.app, installed});
    EXPECT_EQ(versionOf(installed), QStringLiteral("1.4.0"));
    EXPECT_EQ(besideInstalled(), QStringList{QFileInfo(installed).fileName()});
    EXPECT_FALSE(QFileInfo::exists(prepared.directory));
    EXPECT_EQ(launched("1.4.0 \n"), "1.4.0 \n");
    // The swapped-in copy is whole: its seal still holds.
    EXPECT_NO_THROW(SU::verifySignature(installed, SU::defaultTeamID()));
}

TEST_F(Replacement, AFailedCopyLeavesTheInstalledAppAndReopensIt) {
    runScript(SU::relaunchLine(QStringLiteral("/music/album.cue"), true),
              {prepared.directory + QStringLiteral("/unpacked/Missing.app"), installed, QStringLiteral("/music/album.cue")});
    EXPECT_EQ(versionOf(installed), QStringLiteral("1.3.0"));
    EXPECT_EQ(besideInstalled(), QStringList{QFileInfo(installed).fileName()});
    EXPECT_FALSE(QFileInfo::exists(prepared.directory));
    EXPECT_EQ(launched("1.3.0 /music/album.cue\n"), "1.3.0 /music/album.cue\n");
}

TEST_F(Replacement, WithoutRelaunchTheScriptStillSwapsAndCleansUp) {
    runScript(QString(), {prepared.app, installed});
    EXPECT_EQ(versionOf(installed), QStringLiteral("1.4.0"));
    EXPECT_FALSE(QFileInfo::exists(prepared.directory));
    QTest::qWait(200);
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST_F(Replacement, TheScriptWaitsForTheApplicationToExit) {
    QProcess application;
    application.start(QStringLiteral("sleep"), {QStringLiteral("1")});
    ASSERT_TRUE(application.waitForStarted());
    const QString script = dir.write(QStringLiteral("tmp/replace.sh"),
                                     SU::detail::replacementScript(application.processId(), QString(), QString()).toUtf8());
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {script, prepared.app, installed});
    ASSERT_TRUE(shell.waitForStarted());
    QTest::qWait(400);
    EXPECT_EQ(versionOf(installed), QStringLiteral("1.3.0"));
    ASSERT_TRUE(application.waitForFinished(5000));
    ASSERT_TRUE(shell.waitForFinished(5000));
    EXPECT_EQ(versionOf(installed), QStringLiteral("1.4.0"));
}
