/*
 * Puts a RipperDelegate through quitting, volume notifications and failed mounts without a real
 * drive or a real exit of the application. The delegate reaches its surroundings through a
 * Platform of callbacks, and all tests but the last fill it with fakes that write to a shared
 * Recorder. A test typically hands a temporary library to monitorDiscs, sets its state through
 * setters, then asks for a quit or emits a signal by hand and checks recorder and library. Results
 * that need the event loop are awaited with waitUntil before they are checked. The last test runs
 * the standard platform with a real message box instead.
 */
#include "app/RipperDelegate.h"

#include "app/AppTestSupport.h"
#include "platform/AudioCDMounter.h"
#include "platform/MountWatcher.h"
#include "support/FakeSystem.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace tavro;
using namespace tavro::test;
using Phase = AudioCDRip::Progress::Phase;
using Reply = RipperDelegate::TerminateReply;

namespace {

// Held by shared pointer because the platform callbacks keep copies of it. The answer is the index
// of the pressed button in the alert's list, 0 for "Keep Ripping" and 1 for "Cancel Rip and Quit";
// -1 stands for an alert that closed without a choice.
struct Recorder {
    std::vector<RipperDelegate::Alert> alerts;
    int answer = -1;
    int terminations = 0;
    // Not owned here. Null until the delegate calls makeMountWatcher, so a test may emit through
    // it only after monitorDiscs.
    platform::MountWatcher *watcher = nullptr;
};

// The fake alert returns its prepared answer at once, with no modal loop, so a quit request runs
// through to its decision before the call returns.
RipperDelegate::Platform fakePlatform(std::shared_ptr<Recorder> recorder) {
    RipperDelegate::Platform platform;
    platform.makeMountWatcher = [recorder] {
        recorder->watcher = new platform::MountWatcher();
        return recorder->watcher;
    };
    // The delegate has to accept null as "no mounter". The test about discs that cannot be mounted
    // replaces this callback to get a real one.
    platform.makeMounter = [] { return nullptr; };
    platform.runAlert = [recorder](const RipperDelegate::Alert &alert) {
        recorder->alerts.push_back(alert);
        return recorder->answer;
    };
    // Only counts, so the test goes on and can tell one termination from two.
    platform.terminate = [recorder] { ++recorder->terminations; };
    return platform;
}

// Cancellation arrives as an exception out of the co_await. It is caught here, so the task ends
// normally either way and the flag alone tells the two endings apart. The flag is set before the
// task finishes, so whoever waits for the end can rely on it.
Task<void> waitOrCancel(std::chrono::milliseconds duration, std::shared_ptr<bool> cancelled, CancellationToken token) {
    try {
        auto wait = sleepFor(duration, token);
        co_await wait;
    } catch (const CancellationError &) {
        *cancelled = true;
    }
}

// A stand-in for a running rip: ends when cancelled, or after `duration`.
TaskHandle<> runningOperation(std::chrono::milliseconds duration, std::shared_ptr<bool> cancelled) {
    // The lambda is not a coroutine itself: it passes its captures on as by-value parameters,
    // which are kept in the coroutine's frame. Captures of a coroutine lambda would stay in the
    // closure and could be gone when the wait resumes.
    return TaskHandle<>::start(
        [duration, cancelled](CancellationToken token) { return waitOrCancel(duration, cancelled, token); });
}

} // namespace

// The decision depends on the library's state first and on the user second. Without a rip the quit
// is immediate, whatever progress is reported; once the album is being saved or is saved, the quit
// waits without asking; otherwise the alert is shown and only answer 1 lets the quit go on.
TEST(RipperDelegate, QuitDecision) {
    struct Case {
        const char *name;
        bool ripping;
        bool saved;
        std::optional<Phase> phase;
        // Has no effect in cases without an alert. "saving" carries 0, which would give
        // terminateCancel if the user were asked, so its terminateLater also shows that the answer
        // was not used.
        int answer;
        Reply reply;
        bool alert;
    };
    const Case cases[] = {
        {"idle", false, false, std::nullopt, -1, Reply::terminateNow, false},
        {"not ripping with a progress report", false, false, Phase::reading, -1, Reply::terminateNow, false},
        {"reading before the first report, keep ripping", true, false, std::nullopt, 0, Reply::terminateCancel, true},
        {"reading, alert closed", true, false, Phase::reading, -1, Reply::terminateCancel, true},
        {"verifying, cancel rip and quit", true, false, Phase::verifying, 1, Reply::terminateLater, true},
        {"archiving, keep ripping", true, false, Phase::archiving, 0, Reply::terminateCancel, true},
        {"saving", true, false, Phase::saving, 0, Reply::terminateLater, false},
        {"album saved, after-save steps", true, true, std::nullopt, 0, Reply::terminateLater, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        TempDir dir;
        auto library = temporaryLibrary(dir);
        auto recorder = std::make_shared<Recorder>();
        recorder->answer = c.answer;
        RipperDelegate delegate(fakePlatform(recorder));
        delegate.monitorDiscs(library.get());
        library->setBusy(c.ripping);
        library->setRipping(c.ripping);
        // A last output present during a rip counts as a saved album, even with no progress
        // report.
        if (c.saved)
            library->setLastOutput(dir.path());
        if (c.phase)
            library->setProgress(progressIn(*c.phase));

        EXPECT_EQ(delegate.applicationShouldTerminate(), c.reply);
        // Has to stop the test on a mismatch, because front() below needs at least one alert.
        ASSERT_EQ(recorder->alerts.size(), c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(recorder->alerts.front(),
                      (RipperDelegate::Alert{QStringLiteral("Cancel the rip and quit?"),
                                             QStringLiteral("Tavro CD Ripper will clean up the unfinished rip before quitting."),
                                             {QStringLiteral("Keep Ripping"), QStringLiteral("Cancel Rip and Quit")}}));
        }
        // A deferred quit replies once the (absent) operation is done.
        if (c.reply == Reply::terminateLater) {
            EXPECT_TRUE(waitUntil([&] { return !delegate.isTerminationPending(); }));
        }
        // Holds for the case with answer 1 too: once the quit is no longer pending, no
        // cancellation is left standing.
        EXPECT_FALSE(library->cancelling());
    }
}

// monitorDiscs is not called, so no watcher is made and there is no mount table to fake. With
// nothing to wait for, requestTermination calls terminate before it returns, which is why the
// count is checked without waitUntil.
TEST(RipperDelegate, WithoutALibraryTheApplicationQuitsAtOnce) {
    auto recorder = std::make_shared<Recorder>();
    RipperDelegate delegate(fakePlatform(recorder));
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::terminateNow);
    delegate.requestTermination();
    EXPECT_EQ(recorder->terminations, 1);
    EXPECT_TRUE(recorder->alerts.empty());
}

// The operation would run for 30 seconds, and the flag is set only by cancellation, so a true flag
// proves that the quit stopped the rip. The terminate callback may come only after the operation
// has ended, not when the user answers.
TEST(RipperDelegate, CancelRipAndQuitCancelsTheRipAndWaitsForIt) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = 1;
    RipperDelegate delegate(fakePlatform(recorder));
    delegate.monitorDiscs(library.get());
    auto cancelled = std::make_shared<bool>(false);
    library->setBusy(true);
    library->setRipping(true);
    library->setProgress(progressIn(Phase::reading));
    library->setOperation(runningOperation(std::chrono::seconds(30), cancelled));

    delegate.requestTermination();
    EXPECT_TRUE(delegate.isTerminationPending());
    // Checked before the event loop runs again: the cancel has been asked for, but the operation
    // has not ended yet.
    EXPECT_EQ(recorder->terminations, 0);
    EXPECT_TRUE(library->cancelling());
    // Further quit requests while waiting change nothing.
    delegate.requestTermination();
    EXPECT_EQ(recorder->alerts.size(), 1u);

    ASSERT_TRUE(waitUntil([&] { return recorder->terminations > 0; }));
    EXPECT_TRUE(*cancelled);
    // Still one, although the quit was requested twice.
    EXPECT_EQ(recorder->terminations, 1);
    EXPECT_TRUE(delegate.hasTerminated());
}

// The 300 ms leave the operation running when the checks right after the request are made, yet let
// it end by itself soon after. The flag staying false shows that it ended by time and not by a
// cancel.
TEST(RipperDelegate, QuittingWhileSavingLetsTheRipFinish) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    RipperDelegate delegate(fakePlatform(recorder));
    delegate.monitorDiscs(library.get());
    auto cancelled = std::make_shared<bool>(false);
    library->setBusy(true);
    library->setRipping(true);
    library->setProgress(progressIn(Phase::saving));
    auto operation = runningOperation(std::chrono::milliseconds(300), cancelled);
    library->setOperation(operation);

    delegate.requestTermination();
    EXPECT_TRUE(recorder->alerts.empty());
    EXPECT_EQ(recorder->terminations, 0);
    ASSERT_TRUE(waitUntil([&] { return recorder->terminations > 0; }));
    EXPECT_TRUE(operation.isFinished());
    EXPECT_FALSE(*cancelled);
}

// No progress is set, so this also covers a quit before the first report.
TEST(RipperDelegate, KeepRippingLeavesTheRipAlone) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = 0;
    RipperDelegate delegate(fakePlatform(recorder));
    delegate.monitorDiscs(library.get());
    auto cancelled = std::make_shared<bool>(false);
    library->setBusy(true);
    library->setRipping(true);
    auto operation = runningOperation(std::chrono::seconds(30), cancelled);
    library->setOperation(operation);

    delegate.requestTermination();
    EXPECT_EQ(recorder->alerts.size(), 1u);
    EXPECT_FALSE(delegate.isTerminationPending());
    EXPECT_FALSE(library->cancelling());
    // Gives a cancel that was merely queued the chance to take effect before the operation is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(operation.isFinished());
    EXPECT_EQ(recorder->terminations, 0);
    // The test ends the operation itself; otherwise the 30-second wait would still be running when
    // the library and the delegate are destroyed.
    operation.cancel();
    waitUntil([&] { return operation.isFinished(); });
}

// Follows a notification from the watcher's signal through the delegate to the library's own
// signals. The first library given to monitorDiscs stays: a second call neither replaces it nor
// makes another watcher.
TEST(RipperDelegate, VolumeNotificationsRescanTheLibraryOnce) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    int watchersMade = 0;
    auto platform = fakePlatform(recorder);
    auto make = platform.makeMountWatcher;
    // Wraps the original factory instead of replacing it, so that recorder->watcher is still
    // filled in.
    platform.makeMountWatcher = [make, &watchersMade] {
        ++watchersMade;
        return make();
    };
    RipperDelegate delegate(platform);
    delegate.monitorDiscs(library.get());
    TempDir other;
    auto otherLibrary = temporaryLibrary(other);
    delegate.monitorDiscs(otherLibrary.get());
    EXPECT_EQ(watchersMade, 1);
    EXPECT_EQ(delegate.library(), library.get());
    EXPECT_EQ(delegate.mountObservers().size(), 2u);

    std::vector<QString> events;
    QObject::connect(library.get(), &RipLibrary::mountedDiscsChanged, [&] { events.push_back("unmount"); });
    QObject::connect(library.get(), &RipLibrary::scanIDChanged, [&] { events.push_back("rescan"); });
    int handled = 0;
    QObject::connect(&delegate, &RipperDelegate::volumeChangeHandled, [&] { ++handled; });

    platform::Mount mount;
    mount.mountPoint = dir.file(QStringLiteral("Audio CD"));
    mount.fsType = QStringLiteral("ext4"); // any volume, audio CD or not
    emit recorder->watcher->mounted(mount);
    ASSERT_TRUE(waitUntil([&] { return handled == 1; }));
    // Comparing the whole list also catches a second rescan, not just a missing one.
    EXPECT_EQ(events, (std::vector<QString>{"rescan"}));

    events.clear();
    mount.fsType = QStringLiteral("fuse.cddafs");
    emit recorder->watcher->unmounted(mount);
    ASSERT_TRUE(waitUntil([&] { return handled == 2; }));
    // The order matters: the library's mounted discs change first, and the rescan starts after
    // that.
    EXPECT_EQ(events, (std::vector<QString>{"unmount", "rescan"}));

    // After termination the observers are gone, but monitoring does not start again.
    delegate.applicationWillTerminate();
    // The list keeps its two entries after termination. That they no longer act is shown by the
    // empty event list below.
    EXPECT_EQ(delegate.mountObservers().size(), 2u);
    events.clear();
    emit recorder->watcher->mounted(mount);
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.empty());
    delegate.monitorDiscs(library.get());
    EXPECT_EQ(watchersMade, 1);
}

// monitorDiscs takes a plain pointer, so the delegate does not keep the library alive and has to
// notice its destruction. The notification is still handled to its end, as volumeChangeHandled
// shows, and a quit is then immediate.
TEST(RipperDelegate, NotificationsAfterTheLibraryIsGoneDoNothing) {
    FakeSystem system; // the watcher and the disc scan read its mount table
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    RipperDelegate delegate(fakePlatform(recorder));
    delegate.monitorDiscs(library.get());
    library.reset();
    EXPECT_EQ(delegate.library(), nullptr);
    int handled = 0;
    QObject::connect(&delegate, &RipperDelegate::volumeChangeHandled, [&] { ++handled; });
    emit recorder->watcher->unmounted(platform::Mount{});
    ASSERT_TRUE(waitUntil([&] { return handled == 1; }));
    EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::terminateNow);
}

// The mounter is given no drives and no kernel events, so the failures come from the signals
// emitted by hand.
TEST(RipperDelegate, ADiscThatCannotBeMountedIsReported) {
    FakeSystem system;
    TempDir dir;
    auto library = temporaryLibrary(dir);
    auto recorder = std::make_shared<Recorder>();
    auto platform = fakePlatform(recorder);
    platform::AudioCDMounter *mounter = nullptr;
    platform.makeMounter = [&mounter, &dir] {
        platform::AudioCDMounter::Settings settings;
        settings.root = dir.file(QStringLiteral("mounts"));
        settings.drives = [] { return QStringList(); };
        settings.kernelEvents = false;
        mounter = new platform::AudioCDMounter(settings);
        return mounter;
    };
    RipperDelegate delegate(platform);
    delegate.monitorDiscs(library.get());
    ASSERT_TRUE(mounter);
    // As the mounter's parent the delegate also deletes it, so the raw pointer here is good only
    // while the delegate lives.
    EXPECT_EQ(mounter->parent(), &delegate);

    emit mounter->mountFailed(QStringLiteral("/dev/sr0"), QStringLiteral("The disc has no audio tracks."));
    EXPECT_EQ(library->issue(),
              QStringLiteral("The CD in /dev/sr0 could not be read. The disc has no audio tracks."));
    // With an empty reason the sentence ends at its full stop, without a trailing space. Each new
    // report replaces the previous issue.
    emit mounter->mountFailed(QStringLiteral("/dev/sr1"), QString());
    EXPECT_EQ(library->issue(), QStringLiteral("The CD in /dev/sr1 could not be read."));
    // No folder for mounting discs: the window says why, in the mounter's words.
    const QString noFolder = QStringLiteral("Audio CDs can’t be mounted: without a runtime folder they go into "
                                            "“/tmp/tavro-cd-ripper-1000”, which belongs to another user.");
    emit mounter->noMountFolder(noFolder);
    EXPECT_EQ(library->issue(), noFolder);
}

// The fake alert changes the library while it is "open", as happens in a modal loop. When the rip
// ends, the delegate calls dismissAlert during that change, runAlert returns -1, and the decision
// is made again from the new state: no rip, so terminate once. The same -1 with a rip still
// reading would mean "keep ripping", as QuitDecision shows.
TEST(RipperDelegate, AQuitAlertWhoseRipEndsGoesAwayAndTheQuitGoesOn) {
    struct Case {
        const char *name;
        std::function<void(RipLibrary &, const TempDir &)> meanwhile; // while the alert is open
        bool dismissed;
        Reply reply;
    };
    const Case cases[] = {
        {"the rip ends",
         [](RipLibrary &library, const TempDir &) {
             library.setRipping(false);
             library.setBusy(false);
         },
         true, Reply::terminateNow},
        {"the album is saved", [](RipLibrary &library, const TempDir &dir) { library.setLastOutput(dir.path()); }, true,
         Reply::terminateLater},
        {"the rip starts saving", [](RipLibrary &library, const TempDir &) { library.setProgress(progressIn(Phase::saving)); },
         true, Reply::terminateLater},
        {"the rip goes on reading", [](RipLibrary &library, const TempDir &) { library.setProgress(progressIn(Phase::verifying)); },
         false, Reply::terminateCancel},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        TempDir dir;
        auto library = temporaryLibrary(dir);
        auto recorder = std::make_shared<Recorder>();
        recorder->answer = 0; // what the user would have chosen had the alert stayed
        auto platform = fakePlatform(recorder);
        bool dismissed = false;
        platform.dismissAlert = [&dismissed] { dismissed = true; };
        platform.runAlert = [&](const RipperDelegate::Alert &alert) {
            recorder->alerts.push_back(alert);
            c.meanwhile(*library, dir);
            // Read right after the change, so the delegate must dismiss the alert from within the
            // library's signal and not later. In the last case nothing is dismissed and the answer
            // 0 keeps the rip.
            return dismissed ? -1 : recorder->answer;
        };
        RipperDelegate delegate(platform);
        delegate.monitorDiscs(library.get());
        library->setBusy(true);
        library->setRipping(true);
        library->setProgress(progressIn(Phase::reading));

        delegate.requestTermination();
        EXPECT_EQ(recorder->alerts.size(), 1u);
        EXPECT_EQ(dismissed, c.dismissed);
        // Nothing was cancelled: the rip had ended, was saved or could no longer be lost.
        EXPECT_FALSE(library->cancelling());
        if (c.reply == Reply::terminateNow) {
            EXPECT_EQ(recorder->terminations, 1);
        }
        if (c.reply == Reply::terminateLater) {
            // Even without an operation to wait for, a deferred quit is given the event loop to
            // complete.
            EXPECT_TRUE(waitUntil([&] { return recorder->terminations == 1; }));
        }
        if (c.reply == Reply::terminateCancel) {
            EXPECT_FALSE(delegate.isTerminationPending());
            EXPECT_EQ(recorder->terminations, 0);
        }
        // Later changes reach no alert.
        library->setRipping(!library->ripping());
        // Most telling in the last case: ripping goes from true to false, which would have
        // dismissed an open alert, and the flag stays false.
        EXPECT_EQ(dismissed, c.dismissed);
    }
}

// In the real box, Escape, Return and closing the window all give 0, the harmless choice. The -1
// is kept for dismissAlert, so the delegate can tell a user's refusal from an alert it closed
// itself.
TEST(RipperDelegate, TheQuitAlertKeepsRippingOnEscapeAndCanBeClosedFromOutside) {
    const RipperDelegate::Platform platform = RipperDelegate::Platform::standard();
    struct Case {
        const char *name;
        std::function<void(QMessageBox &)> act;
        int answer;
    };
    const Case cases[] = {
        {"Escape", [](QMessageBox &box) { QTest::keyClick(&box, Qt::Key_Escape); }, 0},
        {"Return (the default button)", [](QMessageBox &box) { QTest::keyClick(&box, Qt::Key_Return); }, 0},
        {"the window closed", [](QMessageBox &box) { box.close(); }, 0},
        {"Cancel Rip and Quit",
         [](QMessageBox &box) {
             // Found by its text, since the answer 1 is the button's place in the alert's own
             // list, which need not be its place in box.buttons().
             for (QAbstractButton *button : box.buttons())
                 if (button->text() == QStringLiteral("Cancel Rip and Quit"))
                     button->click();
         },
         1},
        {"closed by the program", [&platform](QMessageBox &) { platform.dismissAlert(); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList titles;
        // Has to be scheduled before runAlert, which blocks until the box closes; the timer fires
        // inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // The titles are copied before the action, because the action closes the box.
            for (QAbstractButton *button : box->buttons())
                titles << button->text();
            EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Keep Ripping"));
            c.act(*box);
        });
        EXPECT_EQ(platform.runAlert(RipperDelegate::quitAlert()), c.answer);
        // Together with the two checks below this rules out any further button.
        EXPECT_EQ(titles.size(), 2);
        EXPECT_TRUE(titles.contains(QStringLiteral("Keep Ripping")));
        EXPECT_TRUE(titles.contains(QStringLiteral("Cancel Rip and Quit")));
    }
    platform.dismissAlert(); // with no alert open: nothing
}
