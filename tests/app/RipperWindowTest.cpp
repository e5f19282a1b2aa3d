/*
 * Drives a RipperWindow through its library and its platform callbacks and checks what the window
 * then shows, from the page title and toolbar to the activity bar, the history banner, the search
 * sheet and the focus ring. Most tests set the library's state directly and read the widgets
 * straight after, so they rely on the window following each change at once. The callbacks only
 * count and record, which lets a test read back what the window asked for. Tests that load a
 * history file write it first, then wait for the library's start() to finish before they look at
 * the banner.
 */
#include "app/RipperWindow.h"

#include "app/AppTestSupport.h"
#include "support/Contrast.h"
#include "app/HistoryProblemBanner.h"
#include "app/PageKit.h"
#include "common/HttpClient.h"
#include "support/AudioFixtures.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/HistoryRecords.h"
#include "app/Symbols.h"

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QDialog>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavro;
using namespace tavro::test;
using Phase = AudioCDRip::Progress::Phase;

namespace {

// What the window asked of its platform. The test and the callbacks share one object, so a test
// can set ripAgain after the window is built: it is read only when the question is asked.
struct Calls {
    int confirmations = 0;
    bool ripAgain = false;
    std::vector<QString> revealed;
    std::vector<QString> revealedFiles;
};

RipperWindow::Platform fakePlatform(std::shared_ptr<Calls> calls) {
    RipperWindow::Platform platform;
    // Captured by value, so the shared record lives as long as the callbacks do, even when a
    // caller passes in a temporary pointer and keeps none itself.
    platform.confirmRipAgain = [calls] {
        ++calls->confirmations;
        return calls->ripAgain;
    };
    platform.revealInFileManager = [calls](QString folder) { calls->revealed.push_back(folder); };
    platform.revealFileInFileManager = [calls](QString file) { calls->revealedFiles.push_back(file); };
    return platform;
}

AudioCDDisc discAt(const QString &volume, const QString &title) {
    AudioCDDisc disc;
    disc.id.volume = volume;
    // Fills 32 bytes with the low byte of the path's length, so two discs differ in their contents
    // only if their paths differ in length. "Audio CD" and "Audio CD 1" in the same folder are two
    // characters apart; two names of equal length would give equal tables.
    disc.id.tableOfContents = QByteArray(32, char(volume.size()));
    disc.title = title;
    return disc;
}

// The order of the members matters. The library needs the folder, and the window needs the library
// and the calls; destruction runs the other way, so the window goes before the library it points
// to, and the folder goes last.
struct Fixture {
    TempDir dir;
    std::unique_ptr<RipLibrary> library = temporaryLibrary(dir);
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    RipperWindow window{library.get(), fakePlatform(calls)};
};

} // namespace

TEST(RipperPage, RawValuesAreTheTitles) {
    EXPECT_EQ(RipperPages::all(), (std::vector<RipperPage>{RipperPage::rip, RipperPage::history}));
    // The text has to match exactly: another case, one trailing space or an empty string gives no
    // page at all.
    const std::pair<QString, std::optional<RipperPage>> cases[] = {
        {QStringLiteral("Rip CD"), RipperPage::rip},
        {QStringLiteral("Rip History"), RipperPage::history},
        {QStringLiteral("rip"), std::nullopt},
        {QStringLiteral("Rip CD "), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto &[text, page] : cases)
        EXPECT_EQ(RipperPages::fromRawValue(text), page) << text.toStdString();
    EXPECT_EQ(RipperPages::symbol(RipperPage::rip), QStringLiteral("opticaldisc"));
    EXPECT_EQ(RipperPages::symbol(RipperPage::history), QStringLiteral("clock.arrow.circlepath"));
}

TEST(RipperWindow, SidebarSelectsThePageTitleAndToolbar) {
    Fixture f;
    RipperWindow &window = f.window;
    EXPECT_EQ(window.page(), RipperPage::rip);
    EXPECT_EQ(window.minimumSize(), QSize(790, 590));
    ASSERT_EQ(window.sidebar()->count(), 2);
    EXPECT_EQ(window.sidebar()->item(0)->text(), QStringLiteral("Rip CD"));
    EXPECT_EQ(window.sidebar()->item(1)->text(), QStringLiteral("Rip History"));
    EXPECT_EQ(window.sidebar()->minimumWidth(), 155);

    struct Case {
        int row; // -1: selection cleared
        std::optional<RipperPage> page;
        QString title;
        bool history;
    };
    // The cases run in this order on one window, each starting from the selection the last one
    // left. Clearing the selection comes right after the history page, so the title "Rip CD" there
    // has to come from a real change and cannot be left over.
    const Case cases[] = {
        {1, RipperPage::history, QStringLiteral("Rip History"), true},
        {-1, std::nullopt, QStringLiteral("Rip CD"), false},
        {0, RipperPage::rip, QStringLiteral("Rip CD"), false},
    };
    for (const Case &c : cases) {
        if (c.row < 0)
            window.sidebar()->clearSelection();
        else
            window.sidebar()->item(c.row)->setSelected(true);
        EXPECT_EQ(window.page(), c.page);
        EXPECT_EQ(window.detailTitle(), c.title);
        EXPECT_EQ(window.titleLabel()->text(), c.title);
        EXPECT_EQ(window.importHistoryAction()->isVisible(), c.history);
        EXPECT_EQ(window.refreshAction()->isVisible(), !c.history);
        EXPECT_EQ(window.ejectAction()->isVisible(), !c.history);
        // With no page selected the rip page stays in view: page() is empty, but there is still a
        // widget to show.
        EXPECT_EQ(window.currentPageWidget(), c.history ? window.historyPage() : window.ripPage());
    }
}

TEST(RipperWindow, ToolbarButtonsAreDisabledWhenTheyMustNotAct) {
    Fixture f;
    RipLibrary &library = *f.library;
    RipperWindow &window = f.window;
    // A new library is scanning and has no disc.
    EXPECT_FALSE(window.refreshAction()->isEnabled());
    EXPECT_FALSE(window.ejectAction()->isEnabled());

    // The steps build on each other: the end of the scan frees the refresh button, a disc then
    // gives the eject button something to act on, and a busy library takes both away again.
    library.setScanning(false);
    EXPECT_TRUE(window.refreshAction()->isEnabled());
    library.setDisc(discAt(f.dir.file(QStringLiteral("Audio CD")), QStringLiteral("Audio CD")));
    EXPECT_TRUE(window.ejectAction()->isEnabled());

    library.setBusy(true);
    EXPECT_FALSE(window.refreshAction()->isEnabled());
    EXPECT_FALSE(window.ejectAction()->isEnabled());

    // A hidden action is disabled too; look at the history page's button there.
    window.setPage(RipperPage::history);
    EXPECT_FALSE(window.importHistoryAction()->isEnabled());
    library.setBusy(false);
    EXPECT_TRUE(window.importHistoryAction()->isEnabled());
}

TEST(RipperWindow, ActivityBarShowsProgressOrStatus) {
    // The defaults describe an idle library and an empty bar, so a row names only what differs.
    // Designated initialisers must follow the order of the fields, so a field that is moved here
    // has to move in the rows too.
    struct Case {
        const char *name;
        bool busy = false;
        bool ripping = false;
        bool cancelling = false;
        std::optional<Phase> phase = std::nullopt;
        bool issue = false;
        bool message = false;
        bool output = false;
        // Expected.
        QString shows = {}; // "", "progress", "status"
        QString text = {};
        QString symbol = {};
        bool cancelEnabled = false; // progress row's or status row's "Cancel Rip"
        bool statusCancel = false;
        bool finder = false;
        bool dismiss = false;
    };
    // The rows fix which line wins. The progress row needs a busy library and a phase: "rip
    // starting" has no phase and "progress without busy" is not busy, so both fall to the status
    // row. There an issue goes before a message. The status row offers "Cancel Rip" only in "rip
    // starting"; a saved output, or being busy without ripping, takes the button away.
    const Case cases[] = {
        {.name = "nothing to say", .shows = ""},
        {.name = "reading", .busy = true, .ripping = true, .phase = Phase::reading, .message = true, .shows = "progress",
         .text = "Reading track 1 · 1 of 2", .cancelEnabled = true},
        {.name = "writing", .busy = true, .ripping = true, .phase = Phase::writing, .shows = "progress",
         .text = "Writing and checking track 1 of 2", .cancelEnabled = true},
        {.name = "saving", .busy = true, .ripping = true, .phase = Phase::saving, .shows = "progress",
         .text = "Saving verified album…", .cancelEnabled = false},
        {.name = "cancelling", .busy = true, .ripping = true, .cancelling = true, .phase = Phase::verifying,
         .shows = "progress", .text = "Canceling…", .cancelEnabled = false},
        {.name = "rip starting", .busy = true, .ripping = true, .message = true, .shows = "status", .text = "Preparing CD rip…",
         .symbol = "opticaldisc", .cancelEnabled = true, .statusCancel = true},
        {.name = "after the save", .busy = true, .ripping = true, .message = true, .output = true, .shows = "status",
         .text = "Preparing CD rip…", .symbol = "opticaldisc", .finder = true},
        {.name = "ejecting", .busy = true, .message = true, .shows = "status", .text = "Preparing CD rip…",
         .symbol = "opticaldisc"},
        {.name = "done", .message = true, .output = true, .shows = "status", .text = "Preparing CD rip…",
         .symbol = "checkmark.circle", .finder = true},
        {.name = "issue over message", .issue = true, .message = true, .shows = "status", .text = "The drive failed.",
         .symbol = "exclamationmark.triangle", .dismiss = true},
        {.name = "only the output", .output = true, .shows = "status", .text = "", .symbol = "", .finder = true},
        {.name = "progress without busy", .phase = Phase::reading, .issue = true, .shows = "status",
         .text = "The drive failed.", .symbol = "exclamationmark.triangle", .dismiss = true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new window and library for each row, so that no issue, message or output is carried
        // over from the row before.
        Fixture f;
        RipLibrary &library = *f.library;
        RipperWindow &window = f.window;
        library.setBusy(c.busy);
        library.setRipping(c.ripping);
        library.setCancelling(c.cancelling);
        if (c.phase)
            library.setProgress(progressIn(*c.phase));
        if (c.issue)
            library.setIssue(QStringLiteral("The drive failed."));
        if (c.message)
            library.setMessage(QStringLiteral("Preparing CD rip…"));
        if (c.output)
            library.setLastOutput(f.dir.path());

        // The window is not shown in this test, so isVisible() would be false for every widget in
        // it. isHidden() tells whether the widget itself was hidden, which is what the window
        // decides here.
        EXPECT_EQ(!window.activityBar()->isHidden(), !c.shows.isEmpty());
        EXPECT_EQ(!window.progressRow()->isHidden(), c.shows == "progress");
        if (c.shows == "progress") {
            EXPECT_EQ(window.progressLabel()->text(), c.text);
            EXPECT_EQ(window.progressCancelButton()->isEnabled(), c.cancelEnabled);
            // The bar counts in thousandths. Conversion to int cuts off the fraction, so adding
            // 0.5 rounds to the nearest step: 0.3336 gives 333.6, then 334.1, then 334.
            EXPECT_EQ(window.progressBar()->value(), int(library.progress()->fraction() * 1000 + 0.5));
        }
        if (c.shows == "status") {
            EXPECT_FALSE(window.statusRow()->isHidden());
            EXPECT_EQ(window.statusText()->text(), c.text);
            EXPECT_EQ(Symbols::symbolOf(window.statusIcon()), c.symbol);
            EXPECT_EQ(!window.showInFileManagerButton()->isHidden(), c.finder);
            EXPECT_EQ(!window.dismissButton()->isHidden(), c.dismiss);
            EXPECT_EQ(!window.statusCancelButton()->isHidden(), c.statusCancel);
            // Whether the button is enabled matters only while it is shown; in the other rows
            // cancelEnabled says nothing about it.
            if (c.statusCancel) {
                EXPECT_EQ(window.statusCancelButton()->isEnabled(), c.cancelEnabled);
            }
        }
    }
}

TEST(RipperWindow, TheDiscImageStepShowsABusyBar) {
    Fixture f;
    RipLibrary &library = *f.library;
    library.setBusy(true);
    library.setRipping(true);
    library.setProgress(progressIn(Phase::verifying));
    QProgressBar *bar = f.window.progressBar();
    // A maximum above zero means a bar with real steps, the state that the disc image step has to
    // leave and the saving step has to bring back.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), int(library.progress()->fraction() * bar->maximum() + 0.5));

    // How much of the bar's middle line is drawn in the highlight colour.
    f.window.resize(900, 600);
    f.window.show();
    // Looks at the pixels because value() cannot tell how much is painted. A pixel counts when its
    // three channel differences add up to less than 90: differences of 12, 10 and 12 make 34 and
    // count. With 200 such pixels in a line of 800 the result is 0.25. The max() avoids dividing
    // by zero for an empty image.
    const auto filled = [bar] {
        const QImage image = bar->grab().toImage();
        const QColor highlight = bar->palette().color(QPalette::Highlight);
        int count = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, image.height() / 2);
            if (std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green()) +
                    std::abs(pixel.blue() - highlight.blue()) < 90)
                ++count;
        }
        return double(count) / std::max(1, image.width());
    };

    // No steps to show while the image is built and checked: a busy indicator, not a full bar.
    library.setProgress(progressIn(Phase::archiving));
    EXPECT_EQ(f.window.progressLabel()->text(), QStringLiteral("Building and verifying disc image…"));
    // In Qt a progress bar whose minimum and maximum are both 0 is a busy indicator.
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
    // Some of the bar must be drawn, but less than half of it. Each call grabs a new picture, so
    // the two limits may be checked on different frames of the animation.
    EXPECT_GT(filled(), 0.1);
    EXPECT_LT(filled(), 0.5);

    library.setProgress(progressIn(Phase::saving));
    // The busy range must not stick: the next phase needs a real maximum again, and here its value
    // reaches that maximum.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GT(filled(), 0.9);
}

TEST(RipperWindow, TheIssueLineIsOrangeSymbolAndText) {
    Fixture f;
    f.library->setIssue(QStringLiteral("The drive failed."));
    const QColor orange = pages::orange();
    // Orange, dark enough to read against the bar it is drawn on.
    EXPECT_GE(orange.hslHue(), 20);
    EXPECT_LE(orange.hslHue(), 45);
    // The background is looked up through the bar's own role, since a widget need not be painted
    // with the plain window colour.
    const QColor bar = f.window.activityBar()->palette().color(f.window.activityBar()->backgroundRole());
    // 4.5 to 1 is the WCAG AA minimum for text of normal size.
    EXPECT_GE(contrastRatio(orange, bar), 4.5);
    const QColor symbol = drawnColor(f.window.statusIcon()->pixmap().toImage());
    // Stops here if no colour was found, as the channels of an invalid colour would make the
    // comparisons below meaningless.
    ASSERT_TRUE(symbol.isValid());
    // Each channel may be off by 12 of 255, as this colour is taken from a drawn picture. The
    // text's colour comes straight from the palette and has to match exactly.
    EXPECT_NEAR(symbol.red(), orange.red(), 12);
    EXPECT_NEAR(symbol.green(), orange.green(), 12);
    EXPECT_NEAR(symbol.blue(), orange.blue(), 12);
    EXPECT_EQ(f.window.statusText()->palette().color(QPalette::WindowText), orange);

    // A message line is not orange.
    f.library->setIssue(std::nullopt);
    f.library->setMessage(QStringLiteral("Saved 2 verified tracks."));
    EXPECT_NE(f.window.statusText()->palette().color(QPalette::WindowText), orange);
    EXPECT_NE(drawnColor(f.window.statusIcon()->pixmap().toImage()), symbol);
}

TEST(RipperWindow, DismissingTheIssueBringsTheMessageBack) {
    Fixture f;
    // The message is set first and the issue covers it. Both are held at once, which is why
    // dismissing the one can bring back the other.
    f.library->setMessage(QStringLiteral("Saved 2 verified tracks."));
    f.library->setIssue(QStringLiteral("The cover could not be saved."));
    EXPECT_EQ(f.window.statusText()->text(), QStringLiteral("The cover could not be saved."));
    EXPECT_EQ(f.window.dismissButton()->accessibleName(), QStringLiteral("Dismiss Message"));
    EXPECT_EQ(f.window.statusText()->textFormat(), Qt::PlainText); // outside text, never markup
    f.window.dismissButton()->click();
    // Dismissing clears the issue in the library itself. Hiding the row alone would leave the
    // issue there to cover the message.
    EXPECT_FALSE(f.library->issue());
    EXPECT_EQ(f.window.statusText()->text(), QStringLiteral("Saved 2 verified tracks."));
    EXPECT_TRUE(f.window.dismissButton()->isHidden());
}

// MusicBrainz that never answers: a lookup runs until it is cancelled, and nothing leaves the machine.
Task<HttpResponse> silentDownload(HttpRequest, CancellationToken token) {
    // The sleep gets the lookup's own token. That is what lets the cancel() at the end of the
    // history test finish the task without waiting out the hour.
    auto wait = sleepFor(std::chrono::hours(1), token);
    co_await wait;
    co_return HttpResponse();
}

TEST(RipperWindow, AHistoryProblemStaysOverThePagesUntilDismissed) {
    // A history file with one bad record among three good ones, and two discs in the drives at
    // start-up: the disc events reset the problem line, the banner stays.
    FakeSystem system;
    Fixture f;
    RipLibrary::LookupServices services;
    services.download = &silentDownload;
    // Returns at once, so the pauses a lookup asks for cost the test no time.
    services.sleep = [](std::chrono::nanoseconds, CancellationToken) -> Task<void> { co_return; };
    f.library->setLookupServices(services);
    const QJsonArray records = test::albumRecordsJson(3);
    QByteArray file = QJsonDocument(records).toJson(QJsonDocument::Compact);
    // Compact JSON has no spaces, so ",{" can be searched for as it stands. The new record goes in
    // just after that comma and brings its own: [{A},{B}] becomes [{A},{bad},{B}]. The bytes FF
    // and FE never occur in valid UTF-8, so this title cannot be decoded.
    file.insert(file.indexOf(",{") + 1, "{\"title\":\"\xff\xfe\"},");
    f.dir.write(QStringLiteral("data/Rip History.json"), file);
    for (const QString &name : {QStringLiteral("Audio CD"), QStringLiteral("Audio CD 1")}) {
        auto volume = FakeVolume::create(f.dir.file(name), FakeDisc::audio({500}));
        system.mountAudioCD(volume.path());
    }

    f.window.resize(900, 600);
    f.window.show();
    // waitFor runs an event loop until the coroutine has finished, so the history is loaded and a
    // disc is chosen when the next line runs.
    QCoro::waitFor(f.library->start());
    ASSERT_TRUE(f.library->disc().has_value());
    // Four records are in the file and three are kept; the fourth is the "1 record" of the
    // banner's text.
    EXPECT_EQ(f.library->history().size(), 3u);
    HistoryProblemBanner *banner = f.window.historyProblemBanner();
    ASSERT_TRUE(banner->isVisible());
    const QString text = QStringLiteral("1 record in the rip history couldn’t be read. The original file will be kept "
                                        "aside when the history is next saved.");
    EXPECT_EQ(banner->text()->text(), text);
    EXPECT_TRUE(banner->showButton()->isHidden()); // nothing kept aside yet

    // Another disc, its lookup and its problem line come and go; the banner stays, on both pages.
    f.library->select(f.library->discs()[1].id);
    f.library->setIssue(QStringLiteral("MusicBrainz couldn’t be reached."));
    EXPECT_TRUE(f.window.statusText()->isVisible());
    f.library->select(f.library->discs()[0].id);
    f.window.setPage(RipperPage::history);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text()->text(), text);

    // The first save keeps the original aside; the banner then says where and can show it.
    QCoro::waitFor(f.library->remember({test::newAlbumRecord(QStringLiteral("New"))}));
    // The three readable records and the new one.
    EXPECT_EQ(f.library->history().size(), 4u);
    const QString kept = f.dir.file(QStringLiteral("data/Rip History (unreadable).json"));
    // The kept file must equal, byte for byte, what was written above, bad record included. It is
    // the only place where that record survives once the history is saved anew.
    EXPECT_EQ(readFile(kept), file);
    EXPECT_TRUE(banner->text()->text().endsWith(QStringLiteral("The original file was kept as “Rip History (unreadable).json”.")));
    ASSERT_TRUE(banner->showButton()->isVisible());
    banner->showButton()->click();
    // A file, shown in its folder.
    EXPECT_EQ(f.calls->revealedFiles, std::vector<QString>{kept});
    EXPECT_TRUE(f.calls->revealed.empty());

    banner->dismissButton()->click();
    EXPECT_FALSE(f.library->historyProblem().has_value());
    EXPECT_TRUE(banner->isHidden());
    // The lookup for the last selected disc may still be sleeping in silentDownload. It is
    // cancelled and waited for so that it does not run on while the fixture is torn down.
    if (auto task = f.library->metadataTask()) {
        task->cancel();
        waitUntil([&] { return task->isFinished(); });
    }
}

TEST(RipperWindow, TheHistoryProblemsOwnLineIsShownOnce) {
    FakeSystem system; // no discs
    Fixture f;
    // Valid JSON, but an object where the history is a list of records.
    f.dir.write(QStringLiteral("data/Rip History.json"), "{}");
    f.window.show();
    QCoro::waitFor(f.library->start());
    ASSERT_TRUE(f.library->issue().has_value());
    EXPECT_TRUE(f.window.historyProblemBanner()->isVisible());
    // The library does hold an issue, but the banner already says it. The bar would only repeat
    // it, so with nothing else to tell it stays hidden.
    EXPECT_TRUE(f.window.activityBar()->isHidden());
    f.library->setMessage(QStringLiteral("Rip history updated."));
    // An issue normally goes before a message, as in the activity bar's cases. The history
    // problem's own line is the exception, so the message shows although the issue is still set.
    EXPECT_EQ(f.window.statusText()->text(), QStringLiteral("Rip history updated."));
    f.window.historyProblemBanner()->dismissButton()->click();
    // Dismissing the banner also takes the matching issue away; the message, which has nothing to
    // do with it, stays.
    EXPECT_FALSE(f.library->issue().has_value());
    EXPECT_EQ(f.window.statusText()->text(), QStringLiteral("Rip history updated."));
}

TEST(RipperWindow, AFailedHistorySaveIsSaidByTheBandWhichShowsWhereToMendIt) {
    // A record that cannot be read, and every name the file could be kept aside under taken.
    FakeSystem system; // no discs
    Fixture f;
    // The folder is a number here, not text, which makes the only record unreadable.
    f.dir.write(QStringLiteral("data/Rip History.json"), "[{\"folder\":3}]");
    // The first name has no number, the others do: n = 1 writes "Rip History (unreadable).json", n
    // = 2 writes "Rip History (unreadable 2).json", and so on up to 100.
    for (int n = 1; n <= 100; ++n)
        f.dir.write(n == 1 ? QStringLiteral("data/Rip History (unreadable).json")
                           : QStringLiteral("data/Rip History (unreadable %1).json").arg(n),
                    "taken");
    f.window.resize(900, 600);
    f.window.show();
    QCoro::waitFor(f.library->start());
    HistoryProblemBanner *banner = f.window.historyProblemBanner();
    // Before any save there is neither a kept copy nor a failure to point to, so the button has
    // nothing to show.
    EXPECT_TRUE(banner->showButton()->isHidden());

    // Adding a record makes the library save, and the save fails because the original cannot be
    // moved out of the way first.
    QCoro::waitFor(f.library->remember({test::newAlbumRecord(QStringLiteral("New"))}));
    f.library->setMessage(QStringLiteral("Saved 1 verified track."));
    ASSERT_TRUE(banner->isVisible());
    EXPECT_TRUE(banner->text()->text().contains(QStringLiteral("The rip history couldn’t be saved. The original file "
                                                               "can’t be kept aside")));
    // Said once: the status line keeps the rip's own words.
    EXPECT_EQ(f.window.statusText()->text(), QStringLiteral("Saved 1 verified track."));
    // All of it can be read: the band is as tall as its wrapped text needs.
    QCoreApplication::processEvents();
    QLabel *text = banner->text();
    // heightForWidth() gives the height the wrapped text needs at the label's present width. If it
    // needs three lines of 17 pixels, 51 in all, a label 34 high would hide the last one.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    ASSERT_TRUE(banner->showButton()->isVisible());
    EXPECT_EQ(banner->showButton()->text(), QStringLiteral("Show History File"));
    banner->showButton()->click();
    // No copy was kept, so the button leads to the history file itself, through the callback for
    // files and not the one for folders.
    EXPECT_EQ(f.calls->revealedFiles, std::vector<QString>{f.library->historyFile()});
    EXPECT_TRUE(f.calls->revealed.empty());
}

TEST(RipperWindow, ShowInFileManagerRevealsTheSavedAlbum) {
    Fixture f;
    const QString album = f.dir.file(QStringLiteral("Artist/Album"));
    f.library->setLastOutput(album);
    f.window.showInFileManagerButton()->click();
    // One click makes one call, and the album's path arrives unchanged.
    EXPECT_EQ(f.calls->revealed, std::vector<QString>{album});
}

TEST(RipperWindow, DuplicateDialogResetsAfterAnyAnswer) {
    for (bool again : {false, true}) {
        Fixture f;
        f.calls->ripAgain = again;
        // Setting the flag asks the question at once: when the call returns, the answer has been
        // taken and the flag is down again, whichever answer it was.
        f.window.setConfirmDuplicate(true);
        EXPECT_EQ(f.calls->confirmations, 1);
        EXPECT_FALSE(f.window.confirmDuplicate());
        // Without a current disc "Rip Again" has nothing to rip.
        EXPECT_FALSE(f.library->busy());
    }
}

TEST(RipperWindow, SearchSheetStartsFromTheShownDetailsAndClosesWithTheDisc) {
    Fixture f;
    const AudioCDDisc disc = discAt(f.dir.file(QStringLiteral("Audio CD")), QStringLiteral("Audio CD"));
    f.library->setDisc(disc);
    f.library->setArtist(QStringLiteral("Some Artist"));
    f.library->setAlbum(QStringLiteral("Audio CD"));
    int presented = 0, dismissed = 0;
    // Replaces the opening and the closing of the sheet with two counters, so this test needs no
    // real dialog.
    f.window.setSearchPresenter({[&](RipperWindow::SearchSheet) { ++presented; }, [&] { ++dismissed; }});

    f.window.setSearchingDisc(disc);
    EXPECT_EQ(presented, 1);
    auto sheet = f.window.searchSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->artist, QStringLiteral("Some Artist"));
    // The album still equals the disc's title, which is only the volume's name. Searching for
    // "Audio CD" would find nothing useful, so the field starts empty.
    EXPECT_EQ(sheet->album, QString()); // still the volume name
    f.library->setAlbum(QStringLiteral("Real Album"));
    // The sheet is asked for a second time and follows the library: once the album has a name of
    // its own, that name is offered.
    EXPECT_EQ(f.window.searchSheet()->album, QStringLiteral("Real Album"));
    // The library refuses an edition for a disc without a mount ID.
    EXPECT_FALSE(sheet->apply(AudioCDMetadata{}));

    // Another disc: the sheet closes.
    f.library->setDisc(discAt(f.dir.file(QStringLiteral("Audio CD 1")), QStringLiteral("Audio CD 1")));
    EXPECT_FALSE(f.window.searchingDisc());
    EXPECT_EQ(dismissed, 1);
    // No disc at all, with no sheet open: nothing to close.
    f.library->setDisc(std::nullopt);
    // Still 1: the count would rise if the window closed a sheet that is not open.
    EXPECT_EQ(dismissed, 1);
}

TEST(RipperWindow, CoverTileShowsTheImageOrTheDiscSymbol) {
    TempDir dir;
    // Twice as wide as high, so the tile has to keep its square size with a picture that is not
    // square.
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString png = dir.file(QStringLiteral("cover.png"));
    ASSERT_TRUE(image.save(png));
    const QString garbage = dir.write(QStringLiteral("cover.jpg"), QByteArray("not an image"));

    // An empty symbol name means that the picture itself is shown. A file that is no image, a
    // missing file and no file at all end in the same disc symbol.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {png, QString()},
        {garbage, QStringLiteral("opticaldisc")},
        {dir.file(QStringLiteral("missing.png")), QStringLiteral("opticaldisc")},
        {std::nullopt, QStringLiteral("opticaldisc")},
    };
    for (const auto &[file, symbol] : cases) {
        // The tile comes without a parent, so the test owns it and deletes it after each case.
        std::unique_ptr<QWidget> tile(RipperWindow::cover(file, 150));
        EXPECT_EQ(tile->size(), QSize(150, 150));
        EXPECT_EQ(Symbols::symbolOf(tile.get()), symbol) << file.value_or("none").toStdString();
        tile->grab(); // paints without trouble
    }
}

TEST(RipperWindow, PagesCanBeReplaced) {
    Fixture f;
    auto *ripPage = new QLabel(QStringLiteral("rip page"));
    auto *controls = new QLabel(QStringLiteral("controls"));
    auto *history = new QLabel(QStringLiteral("history"));
    f.window.setRipPage(ripPage);
    f.window.setRipControls(controls);
    f.window.setHistoryPage(history);
    // The rip page is the one in view at the start, so replacing it has to change the current
    // widget at once, without a page switch.
    EXPECT_EQ(f.window.currentPageWidget(), ripPage);
    EXPECT_EQ(f.window.ripControls(), controls);
    f.window.setPage(RipperPage::history);
    EXPECT_EQ(f.window.currentPageWidget(), history);
    // setPage() moves the sidebar's selection along, the reverse of the way a click in the sidebar
    // changes the page.
    EXPECT_TRUE(f.window.sidebar()->item(1)->isSelected());
}

TEST(RipperWindow, SearchSheetOpensForTheDiscAndClosesWhenItChanges) {
    // Here the window's own dialog is used, not a presenter set by the test, so a build without
    // that dialog has nothing to check.
    if (!RipperWindow::hasSearchSheet())
        GTEST_SKIP() << "this build has no edition search sheet";
    TempDir dir;
    auto library = temporaryLibrary(dir);
    RipperWindow window(library.get(), fakePlatform(std::make_shared<Calls>()));
    window.show();
    const AudioCDDisc disc = discAt(dir.file(QStringLiteral("Audio CD")), QStringLiteral("Audio CD"));
    library->setDisc(disc);

    window.setSearchingDisc(disc);
    // A QPointer becomes null by itself when the dialog is deleted, so the pointer can still be
    // tested after the sheet has closed.
    QPointer<QDialog> sheet = window.searchDialog();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // The user closes it: the search ends.
    sheet->reject();
    EXPECT_FALSE(window.searchingDisc());

    // The same disc can be searched again because closing the sheet cleared the search.
    window.setSearchingDisc(disc);
    sheet = window.searchDialog();
    ASSERT_TRUE(sheet);
    library->setDisc(std::nullopt);
    EXPECT_FALSE(window.searchingDisc());
    // The dialog may be deleted already or only hidden; both count as closed.
    EXPECT_TRUE(!sheet || !sheet->isVisible());
}

TEST(RipperWindow, AFailedRipSaysSoWithItsReason) {
    Fixture f;
    RipLibrary &library = *f.library;
    const QString reason =
        QStringLiteral("Track 2, CD sector 700: repeated reads couldn’t verify the audio (the drive’s cache may have held the sector).");
    const QString failed = QStringLiteral("The rip failed. Nothing was saved.");
    // How a rip ends, as the library reports it: its status and problem lines, then idle.
    const auto runRip = [&](std::optional<QString> message, std::optional<QString> issue, bool saved) {
        library.setIssue(std::nullopt);
        library.setMessage(QStringLiteral("Preparing CD rip…"));
        library.setBusy(true);
        library.setRipping(true);
        library.setProgress(progressIn(AudioCDRip::Progress::Phase::reading));
        if (saved)
            library.setLastOutput(f.dir.file(QStringLiteral("Album")));
        library.setMessage(message);
        library.setIssue(issue);
        library.setBusy(false);
        library.setRipping(false);
        library.setProgress(std::nullopt);
    };

    runRip(std::nullopt, reason, false);
    // isVisibleTo() asks whether the title would be visible if the window were, so the test need
    // not show the window.
    ASSERT_TRUE(f.window.statusTitle()->isVisibleTo(&f.window));
    EXPECT_EQ(f.window.statusTitle()->text(), failed);
    EXPECT_EQ(f.window.statusText()->text(), reason);
    EXPECT_EQ(f.window.statusTitle()->palette().color(QPalette::WindowText), pages::orange());
    EXPECT_TRUE(f.window.statusTitle()->font().bold());
    EXPECT_EQ(Symbols::symbolOf(f.window.statusIcon()), QStringLiteral("exclamationmark.triangle"));

    // Dismissed, the failure goes with its reason.
    f.window.dismissButton()->click();
    EXPECT_FALSE(f.window.statusTitle()->isVisibleTo(&f.window));

    // A cancelled rip, and a saved album with a problem after saving, did not fail.
    runRip(QStringLiteral("CD rip canceled."), std::nullopt, false);
    EXPECT_FALSE(f.window.statusTitle()->isVisibleTo(&f.window));
    runRip(QStringLiteral("Saved 2 verified tracks."),
           QStringLiteral("The album was saved, but the CUETools report couldn’t be written."), true);
    EXPECT_FALSE(f.window.statusTitle()->isVisibleTo(&f.window));
    // runRip() sets an output but never clears one. Left in place, this album would make the next
    // failing rip look like one that saved something.
    library.setLastOutput(std::nullopt);

    // The next rip starts without the earlier failure.
    runRip(std::nullopt, reason, false);
    EXPECT_TRUE(f.window.statusTitle()->isVisibleTo(&f.window));
    library.setIssue(std::nullopt);
    library.setBusy(true);
    library.setRipping(true);
    // This problem comes up while the rip is still running, so it is no failed rip yet, and the
    // title from the run before must not return with it.
    library.setIssue(QStringLiteral("Something else."));
    EXPECT_FALSE(f.window.statusTitle()->isVisibleTo(&f.window));
}

TEST(RipperWindow, KeyboardFocusInTheSidebarShowsARing) {
    // Reached with Tab, the sidebar's current row carries a ring that stands out from the row's
    // fill at 3:1 at least; a click shows the selection alone.
    onLightAndDark([] {
        Fixture f;
        f.window.resize(900, 600);
        f.window.show();
        QApplication::setActiveWindow(&f.window);
        // Keyboard focus is given only inside the active window. If activation fails, the
        // assertion leaves just this lambda, that is, the run for one colour scheme.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
        QListWidget *sidebar = f.window.sidebar();
        const QRect row = sidebar->visualItemRect(sidebar->currentItem());
        // The share of the row's second line of pixels from the top that stands out from its fill.
        const auto ringShare = [&] {
            const QImage drawn = sidebar->viewport()->grab(row).toImage();
            const QColor fill = drawn.pixelColor(drawn.width() / 2, drawn.height() - 6);
            int strong = 0, count = 0;
            for (int x = 6; x < drawn.width() - 6; ++x, ++count)
                if (contrastRatio(drawn.pixelColor(x, 2), fill) >= 3)
                    ++strong;
            return double(strong) / std::max(1, count);
        };
        sidebar->clearFocus();
        sidebar->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_GT(ringShare(), 0.9);
        // Focus has to be given up first: setFocus() on a widget that already has it sends no new
        // focus event, and the mouse reason would never arrive.
        sidebar->clearFocus();
        sidebar->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents();
        EXPECT_LT(ringShare(), 0.1);
        // Moving through the list with the keys shows the ring again.
        QTest::keyClick(sidebar, Qt::Key_Down);
        QTest::keyClick(sidebar, Qt::Key_Up);
        QCoreApplication::processEvents();
        EXPECT_GT(ringShare(), 0.9);
    });
}
