/*
 * Drives the running application through a fixed script of states and saves a picture of the
 * primary screen for the named ones. The constructor queues the script as closures and starts a
 * timer; from then on the timer's ticks do all the work, so the application's event loop stays
 * free to repaint, scan and rip between steps. A step waits for its condition, changes what is
 * shown, lets the screen settle, is photographed and then undone. The order of the steps matters,
 * because later ones build on the disc, the rip and the history that earlier ones left behind.
 */
#include "app/ScreenshotTour.h"

#include "app/CDRipperApp.h"
#include "app/DesktopOpener.h"
#include "common/Async.h"
#include "platform/SimulatedCDDrive.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace tavro {

namespace {

constexpr int pollMilliseconds = 100;
constexpr int settleMilliseconds = 700;  // repaints and the window manager's placing
constexpr int limitMilliseconds = 120000; // per state
constexpr qint64 unreadableSector = 700; // inside the demo disc's second track
constexpr unsigned long slowReadMilliseconds = 120;

// A described path with no attached drive is skipped, so the list can be shorter than the
// description, or empty.
std::vector<std::shared_ptr<SimulatedCDDrive>> simulatedDrives() {
    std::vector<std::shared_ptr<SimulatedCDDrive>> drives;
    for (const QString &path : SimulatedCDDrive::described())
        if (auto drive = SimulatedCDDrive::attached(path))
            drives.push_back(std::move(drive));
    return drives;
}

} // namespace

// Gives null both when no folder is named and when no drive is described. The tour is a child of
// the app, which therefore deletes it.
ScreenshotTour *ScreenshotTour::startIfAsked(CDRipperApp &app) {
    const QString folder = qEnvironmentVariable("TAVRO_SCREENSHOTS");
    if (folder.isEmpty())
        return nullptr;
    // The tour rips and spoils discs: only simulated ones.
    if (SimulatedCDDrive::described().isEmpty()) {
        std::fprintf(stderr, "screenshots: TAVRO_SIMULATED_DRIVES names no simulated drive; no pictures taken\n");
        return nullptr;
    }
    return new ScreenshotTour(app, folder);
}

ScreenshotTour::ScreenshotTour(CDRipperApp &app, QString folder)
    : QObject(&app), app_(app), folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    // Planning also empties the drives, so it comes before the timer that starts checking for the
    // no-disc state.
    plan();
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &ScreenshotTour::poll);
    timer_->start(pollMilliseconds);
}

// Apart from taking out the discs, this just fills steps_. The closures run long after this
// function has returned, which is why they capture its locals by value.
void ScreenshotTour::plan() {
    // The discs wait outside the drives until the empty states are taken.
    std::vector<std::pair<std::shared_ptr<SimulatedCDDrive>, SimulatedCDDrive::Disc>> discs;
    for (const auto &drive : simulatedDrives()) {
        if (auto disc = drive->disc()) {
            // Keeps the disc together with its drive so that the same disc goes back in later. A
            // drive that held none is left out, and gets no slowed reads or fault either.
            discs.emplace_back(drive, *disc);
            drive->remove();
        }
    }

    CDRipperApp *app = &app_;
    // Library and window are looked up when a step runs, not now; content() may still be null at
    // this point, which shown checks for.
    auto library = [app]() -> RipLibrary & { return app->library(); };
    auto window = [app] { return app->content(); };
    auto shown = [app] { return app->content() && app->content()->isVisible(); };
    const std::function<bool()> always = [] { return true; };
    // A picture once `ready`; a picture of what `before` shows, undone by `after`; an action alone.
    auto waitFor = [this](QString name, std::function<bool()> ready) {
        steps_.push_back({std::move(name), std::move(ready), {}, {}});
    };
    auto shot = [this, always](QString name, std::function<void()> before, std::function<void()> after = {}) {
        steps_.push_back({std::move(name), always, std::move(before), std::move(after)});
    };
    auto act = [this, always](std::function<void()> action) { steps_.push_back({QString(), always, std::move(action), {}}); };
    auto historyShot = [=](QString name) {
        shot(std::move(name), [=] { window()->setPage(RipperPage::history); }, [=] { window()->setPage(RipperPage::rip); });
    };
    // Starts the refresh and returns at once. Nothing here waits for it; the next waitFor step
    // notices its result.
    auto rescan = [library] {
        RipLibrary *lib = &library();
        TaskHandle<>::start([lib](CancellationToken) { return lib->refresh(); });
    };

    // Having no disc is not enough by itself: it also holds before the drives have been looked at.
    // The finished task and the ended scan rule that out.
    waitFor(QStringLiteral("01-no-disc"),
            [=] { return shown() && app->discTask().isFinished() && !library().scanning() && !library().disc(); });
    historyShot(QStringLiteral("02-history-empty"));
    shot(QStringLiteral("03-settings"), [app] { app->settingsCommand()->trigger(); },
         [app] { app->settingsWindow()->close(); });
    shot(QStringLiteral("03-about"), [app] { app->showAbout(); },
         [app] {
             if (QMessageBox *about = app->aboutBox())
                 about->close();
         });
    // The application menu, with the keys of its commands.
    auto appMenu = [app] { return app->mainWindow()->menuBar()->actions().front()->menu(); };
    shot(QStringLiteral("03-menu"),
         [app, appMenu] {
             QMenuBar *bar = app->mainWindow()->menuBar();
             // popup() returns immediately, whereas exec() would hold up the tick that has to go
             // on to the picture.
             appMenu()->popup(bar->mapToGlobal(bar->actionGeometry(bar->actions().front()).bottomLeft()));
         },
         [appMenu] { appMenu()->close(); });
    act([=] {
        for (const auto &[drive, disc] : discs)
            drive->insert(disc);
        rescan();
    });
    waitFor(QStringLiteral("04-disc"), [=] {
        const RipLibrary &lib = library();
        return lib.disc() && !lib.editions().empty() && !lib.lookupAttempt() && !lib.loadingArtwork() && lib.canRip();
    });
    // Shared between the two closures: the first stores the window's size, the second reads it
    // back. A plain captured value would give them separate copies.
    auto shownSize = std::make_shared<QSize>();
    shot(QStringLiteral("04-smallest"),
         [app, shownSize] {
             QWidget *main = app->mainWindow();
             *shownSize = main->size();
             main->resize(main->minimumSize());
         },
         [app, shownSize] { app->mainWindow()->resize(*shownSize); });
    shot(QStringLiteral("05-search-sheet"), [=] { window()->setSearchingDisc(library().disc()); },
         [=] {
             // As the user closes it.
             if (QDialog *sheet = window()->searchDialog())
                 sheet->close();
             // Called even if there was no dialog to close, so the search begun by
             // setSearchingDisc ends either way.
             window()->closeSearch();
         });
    // Keyboard focus moved by Tab as a user would: from the edition onto the first track, then
    // from the sidebar onto the toolbar.
    auto pressTab = [](QWidget *from) {
        // findChild gives null when the edition picker is absent; the picture is then taken with
        // the focus where it was.
        if (!from)
            return;
        from->setFocus(Qt::TabFocusReason);
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(from, &tab);
    };
    shot(QStringLiteral("21-focus-track"), [=] { pressTab(window()->findChild<QWidget *>(QStringLiteral("editionPicker"))); });
    shot(QStringLiteral("22-focus-sidebar"), [=] {
        // Setting the focus on a widget that already has it does nothing, so it is dropped first
        // to make it arrive anew with the Tab reason.
        window()->sidebar()->clearFocus();
        window()->sidebar()->setFocus(Qt::TabFocusReason);
    });
    shot(QStringLiteral("22-focus-toolbar"), [=] { pressTab(window()->sidebar()); });
    act([=] {
        // Slow enough to be seen going.
        for (const auto &[drive, disc] : discs)
            drive->setCommandHook([](const SimulatedCDDrive::Command &) { QThread::msleep(slowReadMilliseconds); });
        // The hooks are in place before the rip starts, so its first commands are slowed as well.
        library().rip();
    });
    waitFor(QStringLiteral("06-ripping"), [=] {
        const auto &progress = library().progress();
        return progress && progress->fraction() >= 0.2;
    });
    // Quitting while it rips asks; Escape keeps ripping.
    shot(QStringLiteral("23-quit-alert"),
         [app] { QTimer::singleShot(0, app->appDelegate(), &RipperDelegate::requestTermination); },
         [] {
             if (QWidget *alert = QApplication::activeModalWidget()) {
                 QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                 QCoreApplication::sendEvent(alert, &escape);
             }
         });
    waitFor(QStringLiteral("07-saved"), [=] { return !library().busy() && library().lastOutput().has_value(); });
    // The demo disc's tracks are written and checked faster than a picture can be taken: the row
    // as a longer disc shows it for a while, on the saved rip's window.
    shot(QStringLiteral("06-writing"),
         [=] {
             RipLibrary &lib = library();
             const int count = int(lib.tracks().size());
             lib.setRipping(true);
             lib.setBusy(true);
             // The track numbers are capped for short discs: 12 tracks give 3, 2, 12 and 2 tracks
             // give 2, 1, 2.
             lib.setProgress(AudioCDRip::Progress{AudioCDRip::Progress::Phase::writing, std::min(3, count),
                                                  std::min(3, count) - 1, count, 0.5});
         },
         [=] {
             RipLibrary &lib = library();
             lib.setProgress(std::nullopt);
             // Must be undone, since the wait for the failed rip requires a library that is not
             // busy.
             lib.setBusy(false);
             lib.setRipping(false);
         });
    const std::function<void()> closeAlerts = [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                box->close();
    };
    // The album folder on a desktop where neither a file manager nor a folder program answers.
    shot(QStringLiteral("24-folder-not-shown"),
         [=] {
             DesktopOpener opener = DesktopOpener::standard();
             // Replaces both ways of showing a folder in this copy of the opener; each reports
             // failure at once, which brings up the alert.
             opener.showInFileManager = [](QString, DesktopOpener::Done done) { done(false); };
             opener.openWithDefault = [](QUrl, DesktopOpener::Done done) { done(false); };
             if (const auto &folder = library().lastOutput())
                 opener.revealFolder(*folder);
         },
         closeAlerts);
    // A history file kept aside, on the same desktop: the alert names the folder that holds it.
    shot(QStringLiteral("25-file-not-shown"),
         [=] {
             DesktopOpener opener = DesktopOpener::standard();
             opener.showInFileManager = [](QString, DesktopOpener::Done done) { done(false); };
             opener.openWithDefault = [](QUrl, DesktopOpener::Done done) { done(false); };
             opener.revealFile(library().dataDirectory() + QStringLiteral("/Rip History (unreadable).json"));
         },
         closeAlerts);
    // Taken before the second rip, so the page shows the history as the successful one left it.
    historyShot(QStringLiteral("08-history"));
    act([=] {
        for (const auto &[drive, disc] : discs) {
            // Removing the hook lets the second rip run at full speed. The fault has to be set
            // before rip() so that the reads meet it.
            drive->setCommandHook({});
            drive->setFaults(unreadableSector, {{}, SimulatedCDDrive::Fault::garbage});
        }
        library().rip();
    });
    waitFor(QStringLiteral("09-failed"), [=] { return !library().busy() && library().issue().has_value(); });
}

// A pictured step takes at least two ticks. If its condition holds on the third poll, that tick
// runs before and sets the interval to 700 ms; the next one shoots, runs after, advances and
// returns to 100 ms.
void ScreenshotTour::poll() {
    if (next_ >= steps_.size())
        return finish(missed_ > 0 ? 1 : 0);
    Step &step = steps_[next_];
    if (settling_) {
        settling_ = false;
        shoot(step.name);
        // Runs even if the picture could not be saved, so the next step finds the view restored.
        if (step.after)
            step.after();
        advance();
        timer_->setInterval(pollMilliseconds);
        return;
    }
    // Counts nominal intervals, not clock time: the limit is reached on the 1200th unsuccessful
    // poll, 1200 × 100 = 120000.
    waited_ += pollMilliseconds;
    if (!step.ready()) {
        if (waited_ < limitMilliseconds)
            return;
        std::fprintf(stderr, "screenshots: %s was never reached\n", qPrintable(step.name.isEmpty() ? QStringLiteral("a step") : step.name));
        ++missed_;
        // A state that was not reached is passed over without its before and after, and the tour
        // goes on with the next step.
        advance();
        return;
    }
    if (step.before)
        step.before();
    if (step.name.isEmpty()) {
        advance();
        return;
    }
    // The picture is left to the next tick, because the changes made by before are painted only
    // once control is back in the event loop.
    settling_ = true;
    timer_->setInterval(settleMilliseconds);
}

void ScreenshotTour::advance() {
    ++next_;
    waited_ = 0;
}

void ScreenshotTour::shoot(const QString &name) {
    QScreen *screen = QGuiApplication::primaryScreen();
    const QString file = folder_ + QLatin1Char('/') + name + QStringLiteral(".png");
    // Window 0 means the whole screen, so menus, dialogs and window frames are included. A failed
    // save counts as missed and also leads to exit code 1.
    if (!screen || !screen->grabWindow(0).save(file, "PNG")) {
        std::fprintf(stderr, "screenshots: could not save %s\n", qPrintable(file));
        ++missed_;
        return;
    }
    std::printf("%s\n", qPrintable(file));
    // Without the flush, a script reading through a pipe would see the paths late, since piped
    // output is buffered.
    std::fflush(stdout);
}

void ScreenshotTour::finish(int code) {
    // exit() merely asks the event loop to end, so the timer is stopped to keep another tick from
    // coming back here.
    timer_->stop();
    QCoreApplication::exit(code);
}

} // namespace tavro
