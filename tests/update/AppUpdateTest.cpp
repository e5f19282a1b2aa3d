/*
 * Runs whole update checks with the world around AppUpdate replaced by scripts: scriptedFetch
 * stands for the release feed, scriptedPrepare for the download, and the fixture's platform
 * functions for alerts, scheduling and quitting. A test sets up the feed, the preparation and the
 * button answers, runs a check to its end and reads what was recorded. Because the scripts share
 * the fixture's state, a test can also change conditions midway, from inside an alert or a
 * download. The later tests use the standard alerts, and the release feed client with a local HTTP
 * server.
 */
#include "update/AppUpdate.h"

#include "common/HttpClient.h"
#include "common/Services.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedServices.h"
#include "support/TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

using Alert = AppUpdate::Alert;

const QString idle = QStringLiteral("Check for Updates…");
const QString checking = QStringLiteral("Checking for Updates…");
const QString downloading = QStringLiteral("Downloading Update…");
const QString sha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QUrl archive(QStringLiteral("https://downloads.tavro.example/utilities/cd-ripper/1.3/Tavro-CD-Ripper.zip"));

// The address and checksum are the same for each release, so a test can compare what reaches the
// download step with these constants.
PublicAppRelease release(const QString &version, std::optional<QString> notes = std::nullopt) {
    return PublicAppRelease{version, archive, std::move(notes), sha};
}

// The script for one or more requests. An error takes precedence over the release; without an
// error the release must be set, since it is dereferenced unchecked.
struct Feed {
    std::optional<PublicAppRelease> release;
    std::exception_ptr error;
    std::chrono::milliseconds delay{0};
    QStringList products;
};

Task<PublicAppRelease> scriptedFetch(std::shared_ptr<Feed> feed, QString product, CancellationToken token) {
    // Recorded before the wait and the error, so requests that fail or are cancelled are counted
    // as well.
    feed->products.append(product);
    // Without a delay the fetch does not suspend here at all. With one, the check stays under way
    // while the test's own code or a timer acts.
    if (feed->delay > 0ms) {
        auto waiting = sleepFor(feed->delay, token);
        co_await waiting;
    }
    if (feed->error)
        std::rethrow_exception(feed->error);
    // A copy: QCoro moves from any non-const lvalue that is co_returned.
    const PublicAppRelease answer = *feed->release;
    co_return answer;
}

// The script for the download step and a record of its calls. The steps run in a fixed order:
// delay, then during, then error, and last the making of the folder.
struct Preparation {
    QString temporaryFolder;
    std::chrono::milliseconds delay{0};
    std::function<void()> during; // runs while the download is under way
    std::exception_ptr error;
    struct Call {
        QString version;
        QUrl url;
        QString sha256;
        QString bundleID;
    };
    QList<Call> calls;
    QString folder; // the last prepared update's folder
};

// On success this makes a real folder on disk, whose presence later tells whether AppUpdate kept
// or removed the prepared update. The error is thrown before that, so a failed preparation leaves
// no folder behind. The script is held by a shared pointer in the coroutine's own parameters,
// which keeps it alive across the wait.
Task<TavroPreparedApp> scriptedPrepare(std::shared_ptr<Preparation> preparation, QString version, QUrl url,
                                       QString sha256, QString bundleID, CancellationToken token) {
    preparation->calls.append({version, url, sha256, bundleID});
    if (preparation->delay > 0ms) {
        auto waiting = sleepFor(preparation->delay, token);
        co_await waiting;
    }
    // Called after the delay but before the result, so whatever it changes is in force when
    // AppUpdate gets the prepared update.
    if (preparation->during)
        preparation->during();
    if (preparation->error)
        std::rethrow_exception(preparation->error);
    const QString folder = preparation->temporaryFolder + QStringLiteral("/tavro-apps-TEST");
    QDir().mkpath(folder + QStringLiteral("/unpacked/Tavro CD Ripper.app"));
    preparation->folder = folder;
    co_return TavroPreparedApp{folder, folder + QStringLiteral("/unpacked/Tavro CD Ripper.app"), bundleID, version};
}

// Ends after one trip through the event loop, with the error when there is one.
Task<void> finishedWith(std::exception_ptr error) {
    auto waiting = sleepFor(0ms, CancellationToken());
    co_await waiting;
    if (error)
        std::rethrow_exception(error);
}

// An AppUpdate with every platform piece scripted and recorded.
class AppUpdateTest : public ::testing::Test {
protected:
    AppUpdateTest() {
        // Prepared updates are placed inside the test's own folder, so one that is kept on purpose
        // still goes away with the test.
        preparation->temporaryFolder = dir.path();
        defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    }

    // Replaces the AppUpdate with a new one over the same settings, scripts and records, much as a
    // restart of the application would. References returned by earlier calls are dangling
    // afterwards.
    AppUpdate &make() {
        auto fetch = [feed = feed](QString product, CancellationToken token) {
            return scriptedFetch(feed, std::move(product), std::move(token));
        };
        update = std::make_unique<AppUpdate>(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"), defaults, fetch);
        AppUpdate::Platform platform;
        platform.runAlert = [this](const Alert &alert) {
            alerts.append(alert);
            // The title is taken before the answer is given, so it shows the state in which the
            // alert is up.
            titlesDuringAlerts.append(update->menuTitle());
            return answer(alert);
        };
        // This and the identifier are looked up through the fixture at the time of the call, so a
        // test can change them between checks without calling make() again.
        platform.installedVersion = [this] { return installed; };
        platform.bundleIdentifier = [this] { return bundleID; };
        platform.prepare = [preparation = preparation](QString version, QUrl url, QString sha256, QString id,
                                                       CancellationToken token) {
            return scriptedPrepare(preparation, std::move(version), std::move(url), std::move(sha256), std::move(id),
                                   std::move(token));
        };
        // Records the update before the outcome is known, so a failed scheduling appears in the
        // list too. The can-restart test is called here to show that a usable one was passed
        // along.
        platform.schedule = [this](TavroPreparedApp prepared, AppUpdate::CanRestart test) {
            scheduled.append(prepared);
            lastMomentAnswer = test();
            return finishedWith(scheduleError);
        };
        // Counting replaces quitting, so the test program goes on and can look at what was left
        // behind.
        platform.terminate = [this] { ++terminations; };
        update->setPlatform(platform);
        return *update;
    }

    // The flag is read on each call, not when the function is made, so a rip that starts during a
    // check is noticed at the next question.
    AppUpdate::CanRestart canRestart() {
        return [this] {
            ++canRestartCalls;
            return !libraryBusy;
        };
    }

    // Blocks until the whole check has ended, including its alerts and any download, so results
    // can be read right after it.
    void runCheck(bool automatically) { syncWait(update->check(automatically, canRestart())); }

    QStringList messages() const {
        QStringList list;
        for (const Alert &alert : alerts)
            list.append(alert.messageText);
        return list;
    }

    // False both when no preparation has succeeded yet and when the folder has been removed.
    bool preparedFolderExists() const { return !preparation->folder.isEmpty() && QFileInfo::exists(preparation->folder); }

    void expectIdle() const {
        EXPECT_FALSE(update->busy());
        EXPECT_EQ(update->menuTitle(), idle);
    }

    // Declared first and so destroyed last: the folder outlives the settings object and the
    // AppUpdate that use it.
    TempDir dir;
    std::shared_ptr<QSettings> defaults;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    std::shared_ptr<Preparation> preparation = std::make_shared<Preparation>();
    std::unique_ptr<AppUpdate> update;

    // Presses "Download and Restart" when offered, the first button otherwise.
    std::function<int(const Alert &)> answer = [](const Alert &alert) {
        const auto index = alert.buttons.indexOf(QStringLiteral("Download and Restart"));
        return index >= 0 ? int(index) : 0;
    };
    QList<Alert> alerts;
    QStringList titlesDuringAlerts;
    QString installed = QStringLiteral("1.2");
    std::optional<QString> bundleID = QStringLiteral("example.tavro.cd-ripper");
    bool libraryBusy = false;
    int canRestartCalls = 0;
    QList<TavroPreparedApp> scheduled;
    std::exception_ptr scheduleError;
    bool lastMomentAnswer = false;
    int terminations = 0;
};

} // namespace

TEST_F(AppUpdateTest, StartsIdleAndReadsTheStartupSetting) {
    AppUpdate &first = make();
    EXPECT_FALSE(first.checkAtStartup());
    EXPECT_FALSE(first.busy());
    EXPECT_EQ(first.menuTitle(), idle);
    EXPECT_EQ(first.appName(), QStringLiteral("Tavro CD Ripper"));
    EXPECT_EQ(first.product(), QStringLiteral("cd-ripper"));

    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    // The new object finds the value in the shared settings. The earlier reference must not be
    // used from here on, because make() has destroyed its object.
    EXPECT_TRUE(make().checkAtStartup());
}

TEST_F(AppUpdateTest, EveryAssignmentOfTheStartupSettingIsWrittenButOnlyChangesNotify) {
    AppUpdate &update = make();
    QSignalSpy changes(&update, &AppUpdate::checkAtStartupChanged);

    update.setCheckAtStartup(false); // the value it already has
    // The key was absent until now, so finding false shows that even an unchanged value was
    // written. An absent key would give an invalid QVariant, not false.
    EXPECT_EQ(defaults->value(QStringLiteral("checkForUpdatesAtStartup")), QVariant(false));
    EXPECT_EQ(changes.count(), 0);

    update.setCheckAtStartup(true);
    update.setCheckAtStartup(true);
    // Two assignments of true make one change, from false to true.
    EXPECT_EQ(changes.count(), 1);
    // Writes pending changes out before a second QSettings object opens the same file.
    defaults->sync();
    QSettings reread(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    EXPECT_TRUE(reread.value(QStringLiteral("checkForUpdatesAtStartup")).toBool());
}

TEST_F(AppUpdateTest, TheLaunchCheckRunsOncePerProcessAndOnlyWhenSwitchedOn) {
    feed->release = release(QStringLiteral("1.2"));
    AppUpdate &update = make();
    // With the setting off this asks nothing, yet it uses up the one launch check of this object.
    syncWait(update.checkOnLaunch(canRestart()));
    EXPECT_TRUE(feed->products.isEmpty());
    update.setCheckAtStartup(true); // later in the same process: no second launch check
    syncWait(update.checkOnLaunch(canRestart()));
    EXPECT_TRUE(feed->products.isEmpty());

    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    // A new AppUpdate stands for a new process: the record of the launch check belongs to the
    // object, so this one may ask again.
    AppUpdate &next = make();
    syncWait(next.checkOnLaunch(canRestart()));
    syncWait(next.checkOnLaunch(canRestart()));
    // One entry for two calls: the second launch check did not reach the feed.
    EXPECT_EQ(feed->products, QStringList{QStringLiteral("cd-ripper")});
    EXPECT_TRUE(alerts.isEmpty()); // automatic and up to date: silent
}

TEST_F(AppUpdateTest, AutomaticChecksStaySilentUntilAnUpdateIsAccepted) {
    AppUpdate &update = make();
    // An automatic check also ends quietly when the setting is off, so without this the silence
    // below would prove nothing about the cases.
    update.setCheckAtStartup(true);
    // A case without a release must carry an error, because the scripted feed reads the release
    // when there is no error to throw.
    const struct {
        const char *name;
        std::optional<PublicAppRelease> release;
        std::exception_ptr error;
        QString installed;
    } cases[] = {
        {"up to date", release(QStringLiteral("1.2.0")), nullptr, QStringLiteral("1.2")},
        {"older", release(QStringLiteral("1.1")), nullptr, QStringLiteral("1.2")},
        {"feed refused", std::nullopt, std::make_exception_ptr(TavroSelfUpdaterError(TavroSelfUpdaterError::download)),
         QStringLiteral("1.2")},
        {"no connection", std::nullopt, std::make_exception_ptr(URLError(URLError::Kind::cannotConnectToHost)),
         QStringLiteral("1.2")},
        {"installed version unreadable", release(QStringLiteral("1.3")), nullptr, QString()},
    };
    for (const auto &c : cases) {
        feed->release = c.release;
        feed->error = c.error;
        installed = c.installed;
        runCheck(true);
        EXPECT_TRUE(alerts.isEmpty()) << c.name;
        expectIdle();
    }
    // No case led to an accepted offer, so the download step was not reached. The calls add up
    // over the loop, which makes one look at the end enough.
    EXPECT_TRUE(preparation->calls.isEmpty());
}

TEST_F(AppUpdateTest, ManualChecksReportUpToDateAndFailures) {
    AppUpdate &update = make();
    // Each case gives the whole alert expected. "1.2.0" is no newer than "1.2", so it reports
    // being up to date. A version that cannot be read, installed ("1.2-dev") or published ("1.x"),
    // gives the same message as an invalid release rather than being taken for older or newer.
    const struct {
        const char *name;
        std::optional<PublicAppRelease> release;
        std::exception_ptr error;
        QString installed;
        Alert alert;
    } cases[] = {
        {"1.2.0 against 1.2", release(QStringLiteral("1.2.0")), nullptr, QStringLiteral("1.2"),
         {QStringLiteral("You’re up to date"), QStringLiteral("Installed version: Tavro CD Ripper 1.2."), {QStringLiteral("OK")}}},
        {"feed refused", std::nullopt, std::make_exception_ptr(TavroSelfUpdaterError(TavroSelfUpdaterError::download)),
         QStringLiteral("1.2"),
         {QStringLiteral("Couldn’t check for updates"), QStringLiteral("The update could not be downloaded."), {QStringLiteral("OK")}, Alert::Icon::warning}},
        {"invalid release", std::nullopt,
         std::make_exception_ptr(TavroManagedInstallError(TavroManagedInstallError::invalidRelease)), QStringLiteral("1.2"),
         {QStringLiteral("Couldn’t check for updates"), QStringLiteral("The release URL or checksum is not valid."), {QStringLiteral("OK")}, Alert::Icon::warning}},
        {"no connection", std::nullopt, std::make_exception_ptr(URLError(URLError::Kind::cannotConnectToHost)),
         QStringLiteral("1.2"),
         {QStringLiteral("Couldn’t check for updates"), QStringLiteral("Could not connect to the server."), {QStringLiteral("OK")}, Alert::Icon::warning}},
        {"installed version unreadable", release(QStringLiteral("1.3")), nullptr, QStringLiteral("1.2-dev"),
         {QStringLiteral("Couldn’t check for updates"), QStringLiteral("The release URL or checksum is not valid."), {QStringLiteral("OK")}, Alert::Icon::warning}},
        {"release version invalid", release(QStringLiteral("1.x")), nullptr, QStringLiteral("1.2"),
         {QStringLiteral("Couldn’t check for updates"), QStringLiteral("The release URL or checksum is not valid."), {QStringLiteral("OK")}, Alert::Icon::warning}},
    };
    for (const auto &c : cases) {
        // Both records are cleared for each case, so that first() below belongs to this case and
        // not to the one before.
        alerts.clear();
        titlesDuringAlerts.clear();
        feed->release = c.release;
        feed->error = c.error;
        installed = c.installed;
        runCheck(false);
        ASSERT_EQ(alerts.size(), 1) << c.name;
        EXPECT_EQ(alerts.first(), c.alert) << c.name;
        // The title still says checking while the result is shown; it goes back to idle once the
        // alert has been closed.
        EXPECT_EQ(titlesDuringAlerts.first(), checking) << c.name;
        expectIdle();
    }
    EXPECT_TRUE(preparation->calls.isEmpty());
    EXPECT_EQ(update.menuTitle(), idle);
}

TEST_F(AppUpdateTest, TheOfferNamesTheVersionsAndCutsLongNotes) {
    make();
    // Declining leaves the check without side effects, so the four cases can share one AppUpdate.
    answer = [](const Alert &) { return 1; }; // "Later"
    // 1,500 user-perceived characters of two code points each: cut to the first 1,000.
    QString notes;
    // Each round adds two UTF-16 units, an "e" and a combining accent, 3,000 in all. The first
    // 1,000 characters are therefore left(2000); a cut after 1,000 units would keep just 500
    // characters.
    for (int i = 0; i < 1500; ++i)
        notes += QStringLiteral("e\u0301");
    const struct {
        const char *name;
        std::optional<QString> notes;
        QString informative;
    } cases[] = {
        {"no notes", std::nullopt, QStringLiteral("You have version 1.2.")},
        {"empty notes", QString(), QStringLiteral("You have version 1.2.")},
        {"short notes", QStringLiteral("Faster ripping."), QStringLiteral("You have version 1.2.\n\nFaster ripping.")},
        {"long notes", notes, QStringLiteral("You have version 1.2.\n\n") + notes.left(2000)},
    };
    for (const auto &c : cases) {
        alerts.clear();
        feed->release = release(QStringLiteral("1.3"), c.notes);
        runCheck(false);
        ASSERT_EQ(alerts.size(), 1) << c.name;
        EXPECT_EQ(alerts.first(), (Alert{QStringLiteral("Tavro CD Ripper 1.3 is available"), c.informative,
                                         {QStringLiteral("Download and Restart"), QStringLiteral("Later")}}))
            << c.name;
        expectIdle();
    }
    EXPECT_TRUE(preparation->calls.isEmpty()); // "Later" every time: the same release is offered again
}

TEST_F(AppUpdateTest, WhileARipRunsTheOfferOnlyInformsAndNothingIsDownloaded) {
    make().setCheckAtStartup(true);
    // Set before the check starts, so the offer itself already takes the informing form with a
    // single button.
    libraryBusy = true;
    feed->release = release(QStringLiteral("1.3"), QStringLiteral("Notes"));
    runCheck(true); // "OK" is the first button: pressing it must not count as acceptance
    ASSERT_EQ(alerts.size(), 1);
    // The text has three parts with blank lines between them: the installed version, the notes,
    // and the reason for not updating now.
    EXPECT_EQ(alerts.first(),
              (Alert{QStringLiteral("Tavro CD Ripper 1.3 is available"),
                     QStringLiteral("You have version 1.2.\n\nNotes\n\nFinish the current operation before restarting to update."),
                     {QStringLiteral("OK")}}));
    EXPECT_TRUE(preparation->calls.isEmpty());
    expectIdle();
}

TEST_F(AppUpdateTest, AnAcceptedUpdateIsPreparedScheduledAndTheAppQuits) {
    AppUpdate &update = make();
    // The spies are connected before the check, so that they also see the first change from idle
    // to checking.
    QSignalSpy titles(&update, &AppUpdate::menuTitleChanged);
    QSignalSpy busy(&update, &AppUpdate::busyChanged);
    QString titleWhileDownloading;
    // Runs inside the scripted download, where the title can be read while the check is still
    // under way.
    preparation->during = [&] { titleWhileDownloading = update.menuTitle(); };
    feed->release = release(QStringLiteral("1.3"));

    runCheck(false);

    ASSERT_EQ(preparation->calls.size(), 1);
    const auto &call = preparation->calls.first();
    EXPECT_EQ(call.version, QStringLiteral("1.3"));
    EXPECT_EQ(call.url, archive);
    EXPECT_EQ(call.sha256, sha);
    EXPECT_EQ(call.bundleID, QStringLiteral("example.tavro.cd-ripper"));
    EXPECT_EQ(titleWhileDownloading, downloading);

    ASSERT_EQ(scheduled.size(), 1);
    // The very folder made by the preparation is passed on to scheduling, not a copy of it.
    EXPECT_EQ(scheduled.first().directory, preparation->folder);
    EXPECT_TRUE(lastMomentAnswer); // the can-restart test reaches the scheduling call
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(preparedFolderExists()); // the replacement script owns it now
    EXPECT_EQ(messages(), QStringList{QStringLiteral("Tavro CD Ripper 1.3 is available")});

    QStringList seen;
    for (const auto &args : titles)
        seen.append(args.first().toString());
    // The idle title comes back at the end even though termination was asked for, because
    // terminate just counts here.
    EXPECT_EQ(seen, (QStringList{checking, downloading, idle}));
    // Two changes against three titles: busy goes on once at the start and off once at the end,
    // and stays on between checking and downloading.
    ASSERT_EQ(busy.count(), 2);
    EXPECT_TRUE(busy.at(0).first().toBool());
    EXPECT_FALSE(busy.at(1).first().toBool());
}

TEST_F(AppUpdateTest, ARipStartedAfterTheOfferOrDuringTheDownloadStopsTheUpdate) {
    make().setCheckAtStartup(true);
    feed->release = release(QStringLiteral("1.3"));
    const Alert busyAlert{QStringLiteral("Update available"),
                          QStringLiteral("Finish the current operation before restarting to update."), {QStringLiteral("OK")}};

    // Busy between the offer and the download.
    answer = [this](const Alert &alert) {
        // The rip begins while the offer is open, after its two buttons were chosen, and the
        // update is accepted all the same. AppUpdate must therefore ask again before it downloads.
        libraryBusy = true;
        return int(alert.buttons.indexOf(QStringLiteral("Download and Restart")));
    };
    runCheck(false);
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts.last(), busyAlert);
    EXPECT_TRUE(preparation->calls.isEmpty());
    expectIdle();

    // Busy while the update downloads: the download is discarded and the app keeps running.
    alerts.clear();
    // The first part left the flag set; if it stayed so, the next offer would only inform and
    // there would be no download to interrupt.
    libraryBusy = false;
    // The alert that ends the update has no such button, so indexOf gives −1; max turns that into
    // 0, which is "OK".
    answer = [](const Alert &alert) { return std::max(0, int(alert.buttons.indexOf(QStringLiteral("Download and Restart")))); };
    // Becoming busy inside the download passes the questions asked before it, so the one asked
    // after the preparation has to catch it.
    preparation->during = [this] { libraryBusy = true; };
    runCheck(true);
    ASSERT_EQ(preparation->calls.size(), 1);
    EXPECT_EQ(alerts.size(), 2);
    // An automatic check reports this too, since the user has accepted the offer by then.
    EXPECT_EQ(alerts.last(), busyAlert);
    EXPECT_FALSE(preparedFolderExists());
    EXPECT_TRUE(scheduled.isEmpty());
    EXPECT_EQ(terminations, 0);
    expectIdle();
}

TEST_F(AppUpdateTest, InstallFailuresAreReportedEvenForAutomaticChecks) {
    AppUpdate &update = make();
    update.setCheckAtStartup(true);
    feed->release = release(QStringLiteral("1.3"));
    const auto installFailure = [](const QString &message) {
        return Alert{QStringLiteral("Couldn’t install the update"), message, {QStringLiteral("OK")}, Alert::Icon::warning};
    };

    // No identifier for the running application.
    bundleID = std::nullopt;
    runCheck(true);
    // The offer and then the failure. Accepting the offer ends the silence of an automatic check.
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts.last(), installFailure(QStringLiteral("The downloaded update is for a different app or version.")));
    // The missing identifier is noticed before the download starts, so nothing has to be cleaned
    // up.
    EXPECT_TRUE(preparation->calls.isEmpty());
    expectIdle();

    // The download or its checks fail.
    alerts.clear();
    bundleID = QStringLiteral("example.tavro.cd-ripper");
    // Thrown before the scripted preparation makes its folder, as with a download that failed its
    // checks.
    preparation->error = std::make_exception_ptr(TavroSelfUpdaterError(TavroSelfUpdaterError::checksum));
    runCheck(true);
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts.last(), installFailure(QStringLiteral("The downloaded update did not match its published checksum.")));
    EXPECT_EQ(titlesDuringAlerts.last(), downloading);
    expectIdle();

    // Scheduling fails: the prepared update is removed and the app keeps running.
    alerts.clear();
    // The script keeps its error between checks. It is cleared here so that the preparation
    // succeeds and the failure comes from scheduling instead.
    preparation->error = nullptr;
    // The error arrives when AppUpdate awaits the scheduling, by which time a prepared folder
    // exists and has to be removed.
    scheduleError = std::make_exception_ptr(TavroSelfUpdaterError(TavroSelfUpdaterError::readOnlyLocation));
    runCheck(false);
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts.last(), installFailure(QStringLiteral("Move the app to Applications before updating.")));
    EXPECT_FALSE(preparedFolderExists());
    EXPECT_EQ(terminations, 0);
    expectIdle();
}

TEST_F(AppUpdateTest, SwitchingTheSettingOffWhileTheFeedAnswersEndsTheLaunchCheckQuietly) {
    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    AppUpdate &update = make();
    // Far newer than the installed 1.2, so it would be offered if the setting were not looked at
    // again after the answer.
    feed->release = release(QStringLiteral("9.0"));
    feed->delay = 200ms;
    // The call runs up to the feed's delay and then returns the unfinished task, so the check is
    // already busy on the next line. The task is kept and awaited below.
    auto launch = update.checkOnLaunch(canRestart());
    EXPECT_TRUE(update.busy());
    update.setCheckAtStartup(false);
    syncWait(std::move(launch));
    EXPECT_TRUE(alerts.isEmpty());
    expectIdle();
}

TEST_F(AppUpdateTest, ASecondCheckWhileOneRunsDoesNothing) {
    AppUpdate &update = make();
    feed->release = release(QStringLiteral("1.2"));
    // Holds the first check at the feed long enough for the second to be made while it runs.
    feed->delay = 200ms;
    auto first = update.check(false, canRestart());
    EXPECT_TRUE(update.busy());
    EXPECT_EQ(update.menuTitle(), checking);
    syncWait(update.check(false, canRestart())); // returns at once
    // The second call must not clear the busy state on its way out, since that belongs to the
    // first.
    EXPECT_TRUE(update.busy());
    EXPECT_TRUE(alerts.isEmpty());
    syncWait(std::move(first));
    // One request and one alert for two calls: the second was dropped, not put in a queue.
    EXPECT_EQ(feed->products.size(), 1);
    EXPECT_EQ(messages(), QStringList{QStringLiteral("You’re up to date")});
    expectIdle();
}

TEST_F(AppUpdateTest, ACancelledCheckShowsNothingAndLeavesNothingBehind) {
    AppUpdate &update = make();
    feed->release = release(QStringLiteral("1.3"));

    // Cancelled while the feed answers.
    feed->delay = 10s;
    CancellationToken token;
    // The timer holds a copy of the token. Copies share one state, so cancelling this copy reaches
    // the running check.
    QTimer::singleShot(50ms, [token] { token.cancel(); });
    syncWait(update.check(false, canRestart(), token));
    EXPECT_TRUE(alerts.isEmpty());
    expectIdle();

    // Cancelled after the update was prepared: the download is removed.
    feed->delay = 0ms;
    CancellationToken during;
    // The scripted download does not look at the token here, as it has no delay. It finishes and
    // leaves a folder, so AppUpdate itself must notice the cancellation and remove it.
    preparation->during = [during] { during.cancel(); };
    syncWait(update.check(false, canRestart(), during));
    // The offer is the one alert: cancelling is not reported as a failed installation.
    EXPECT_EQ(messages(), QStringList{QStringLiteral("Tavro CD Ripper 1.3 is available")});
    EXPECT_FALSE(preparedFolderExists());
    EXPECT_TRUE(scheduled.isEmpty());
    expectIdle();
}

TEST(AppUpdatePlatform, TheStandardAlertAnswersWithTheButtonPressed) {
    const AppUpdate::Platform platform = AppUpdate::Platform::standard();
    const Alert offer{QStringLiteral("Tavro CD Ripper 1.3 is available"), QStringLiteral("You have version 1.2."),
                      {QStringLiteral("Download and Restart"), QStringLiteral("Later")}};
    // Answers are positions in the offer's button list. Escape has to give 1, the same as "Later",
    // so closing the alert cannot start an update.
    const struct {
        const char *press; // a button title, or nullptr to close the alert with Escape
        int answer;
    } cases[] = {{"Download and Restart", 0}, {"Later", 1}, {nullptr, 1}};
    for (const auto &c : cases) {
        Alert shown;
        // runAlert blocks in the message box's own event loop. The timer is therefore queued
        // beforehand and fires from inside that loop, when the box is the active modal widget.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shown = Alert{box->text(), box->informativeText(), {}};
            for (QAbstractButton *button : box->buttons())
                shown.buttons.append(button->text());
            if (!c.press) {
                QTest::keyClick(box, Qt::Key_Escape);
                return;
            }
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QLatin1String(c.press))
                    button->click();
            }
        });
        EXPECT_EQ(platform.runAlert(offer), c.answer) << (c.press ? c.press : "Escape");
        EXPECT_EQ(shown.messageText, offer.messageText);
        EXPECT_EQ(shown.informativeText, offer.informativeText);
        // Compared as sets, because a message box orders its buttons by the platform's conventions
        // and not by the order in which they were added.
        EXPECT_EQ(QSet<QString>(shown.buttons.begin(), shown.buttons.end()),
                  QSet<QString>(offer.buttons.begin(), offer.buttons.end()));
    }
}

TEST(AppUpdatePlatform, FailuresShowTheWarningIcon) {
    const AppUpdate::Platform platform = AppUpdate::Platform::standard();
    const struct {
        Alert::Icon icon;
        QMessageBox::Icon shown;
    } cases[] = {{Alert::Icon::information, QMessageBox::Information}, {Alert::Icon::warning, QMessageBox::Warning}};
    for (const auto &c : cases) {
        // Starts with a value that neither case expects, so the comparison fails if the box was
        // not reached.
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shown = box->icon();
            // Pressing the single button ends the box's event loop; without it runAlert would not
            // return.
            box->buttons().front()->click();
        });
        platform.runAlert(Alert{QStringLiteral("Couldn’t check for updates"), QStringLiteral("Could not connect to the server."),
                                {QStringLiteral("OK")}, c.icon});
        EXPECT_EQ(shown, c.shown);
    }
}

namespace {

// Services with the release feed replaced; the previous ones come back afterwards.
ScopedServices feedServices(QString scheme, QString host) {
    // The function borrows the parameters by reference and moves out of them, so it has to run
    // during the construction of ScopedServices, before they go out of scope.
    return ScopedServices([&](Services &services) {
        services.releaseFeedScheme = std::move(scheme);
        services.releaseFeedHost = std::move(host);
        // The release that the local server announces further down has its address on this host.
        services.downloadHost = QStringLiteral("downloads.tavro.example");
        services.trustedDownloadHosts = {QStringLiteral("downloads.tavro.example")};
    });
}

// An AppUpdate with the release feed client and recorded alerts.
struct FeedClientUpdate {
    // No fetcher is passed, so this AppUpdate uses the release feed client and the current
    // Services. Only alerts and the installed version are scripted; the tests using it offer
    // nothing newer than 1.2 and so stay clear of downloading and quitting.
    explicit FeedClientUpdate(const TempDir &dir)
        : update(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"),
                 std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat)) {
        AppUpdate::Platform platform;
        // Keeps a pointer to this object, which must therefore stay where it was constructed.
        platform.runAlert = [this](const Alert &alert) {
            alerts.append(alert);
            return 0;
        };
        platform.installedVersion = [] { return QStringLiteral("1.2"); };
        update.setPlatform(platform);
    }
    AppUpdate update;
    QList<Alert> alerts;
};

} // namespace

TEST(AppUpdateFeed, ABuildWithoutAFeedAsksNothingAndSaysSo) {
    // Held in a named variable so that the empty host stays in force to the end of the test.
    const ScopedServices noFeed = feedServices(QStringLiteral("https"), QString());
    TempDir dir;
    FeedClientUpdate f(dir);
    EXPECT_FALSE(f.update.checksForUpdates());
    // Switched on, so that the silence of the launch check comes from the missing feed and not
    // from the setting.
    f.update.setCheckAtStartup(true);
    QSignalSpy titles(&f.update, &AppUpdate::menuTitleChanged);
    QSignalSpy busy(&f.update, &AppUpdate::busyChanged);

    // No launch check at all.
    syncWait(f.update.checkOnLaunch([] { return true; }));
    EXPECT_TRUE(f.alerts.isEmpty());

    // Asked for, it says that this build does not check, and asks no host.
    syncWait(f.update.check(false, [] { return true; }));
    ASSERT_EQ(f.alerts.size(), 1);
    EXPECT_EQ(f.alerts.first(),
              (Alert{QStringLiteral("This build doesn’t check for updates"),
                     QStringLiteral("Tavro CD Ripper was built without an update address. Get newer versions where "
                                    "you got this one."),
                     {QStringLiteral("OK")}}));
    // The alert is shown without entering the checking state: neither the title nor busy changed
    // at any point.
    EXPECT_EQ(titles.count(), 0);
    EXPECT_EQ(busy.count(), 0);

    // The feed client refuses to form an address without a host.
    EXPECT_THROW(syncWait(PublicAppRelease::fetch(QStringLiteral("cd-ripper"), {})), UserFacingError);
}

TEST(AppUpdateFeed, ABuildWithAFeedAsksIt) {
    LoopbackHttpServer server;
    // Version 1.0 is older than the installed 1.2, so a good answer ends in "up to date". The
    // checksum is 64 letters "a", the length of a SHA-256 written in hexadecimal.
    server.setFallback(LoopbackHttpServer::Reply::json(
        R"({"version":"1.0","url":"https://downloads.tavro.example/utilities/cd-ripper/1.0/Tavro-CD-Ripper.zip","sha256":")" +
        QByteArray(64, 'a') + R"("})"));
    // The server's port is known once it is running, so it is put into the host at that point.
    // Plain http is used because the server is local.
    const ScopedServices feed = feedServices(QStringLiteral("http"), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    TempDir dir;
    FeedClientUpdate f(dir);
    EXPECT_TRUE(f.update.checksForUpdates());

    syncWait(f.update.check(false, [] { return true; }));
    ASSERT_EQ(server.requestCount(), 1);
    // The fallback reply is not tied to a path, so the path that was asked for is checked here.
    EXPECT_EQ(server.requests().first().url().path(), QStringLiteral("/cd-ripper/latest.json"));
    ASSERT_EQ(f.alerts.size(), 1);
    EXPECT_EQ(f.alerts.first().messageText, QStringLiteral("You’re up to date"));

    // The launch check asks too, and says nothing when there is nothing new.
    f.update.setCheckAtStartup(true);
    syncWait(f.update.checkOnLaunch([] { return true; }));
    // Both counts include the manual check above: a second request was made, but no second alert
    // was shown.
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(f.alerts.size(), 1);
}
