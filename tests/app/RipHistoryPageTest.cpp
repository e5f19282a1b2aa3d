/*
 * Drives the rip history page and its list model, with records written straight into the library
 * of a test harness. The usual path is to fill the history, show the page, then act on its list or
 * buttons and compare the selection, the detail labels and the recorded callbacks. What the list
 * really draws is read back through a paint device that stores text instead of pixels, so cut
 * titles and plain-text markup can be checked as strings. A record is known by its folder, and
 * histories run from newest to oldest. Showing the page makes the first selection, so tests show
 * it before they look at details.
 */
#include "app/RipHistoryPage.h"

#include "app/RipHistoryList.h"
#include "app/Symbols.h"
#include "app/TrackVerificationView.h"

#include "library/LookupFixtures.h"
#include "support/Contrast.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QPaintEngine>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// The age is counted back from now, so a larger minutesAgo is an older rip: 60 gives a date one
// hour ago. The folder is just stored as a path and is not created, so a test that relies on files
// has to make it. The single verified track gives the page something to show per track.
AudioCDRipRecord record(const QString &folder, const QString &title, int minutesAgo) {
    AudioCDRipRecord rip;
    rip.folder = folder;
    rip.title = title;
    rip.date = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
    rip.trackCount = 1;
    AudioCDRipRecord::VerifiedTrack track;
    track.number = 1;
    track.fileName = QStringLiteral("01 Only.flac");
    track.frames = 588;
    track.pcmSHA256 = QString(64, QLatin1Char('a'));
    rip.verifiedTracks = std::vector<AudioCDRipRecord::VerifiedTrack>{track};
    return rip;
}

// Several buttons may share a name, so the first one that is not hidden wins. isVisibleTo() looks
// at the hidden state up to the page and works even if the page itself is not on screen. A null
// result is how the tests see that a button is not offered, so check it before use where that can
// happen.
QPushButton *button(QWidget &widget, const QString &name) {
    for (QPushButton *b : widget.findChildren<QPushButton *>(name))
        if (b->isVisibleTo(&widget))
            return b;
    return nullptr;
}

// A paint device that keeps the texts painted on it, where they start and in which font.
class TextRecorder : public QPaintDevice {
public:
    // The position is in device coordinates and its y is the baseline, which is what groups the
    // pieces into lines. The position's x plus the width gives the right edge of a piece.
    struct Text {
        QString text;
        QPointF position;
        QFont font;
        qreal width;
    };

    explicit TextRecorder(QSize size) : size_(size) {}
    QPaintEngine *paintEngine() const override { return &engine_; }
    const std::vector<Text> &texts() const { return engine_.texts; }
    // The texts painted on one line (one baseline) from the left, joined.
    QString line(qreal y) const {
        // One visible line can arrive in several pieces. Baselines less than half a pixel apart
        // count as the same line, which absorbs rounding in the transform.
        std::vector<Text> parts;
        for (const Text &text : texts())
            if (qAbs(text.position.y() - y) < 0.5)
                parts.push_back(text);
        // The pieces need not be painted from left to right, so they are ordered by x before they
        // are joined.
        std::sort(parts.begin(), parts.end(), [](const Text &a, const Text &b) { return a.position.x() < b.position.x(); });
        QString joined;
        for (const Text &part : parts)
            joined += part.text;
        return joined;
    }

protected:
    // QPainter and the font code ask the device for these values. The resolution is the primary
    // screen's, so text is measured as it would be for a widget on that screen.
    int metric(PaintDeviceMetric metric) const override {
        const int dpi = int(QGuiApplication::primaryScreen()->logicalDotsPerInch());
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmWidthMM:
            // Millimetres are pixels * 25.4 / dpi, with both sides scaled by ten to stay in
            // integers: 960 pixels at 96 dpi give 960 * 254 / 960 = 254 mm.
            return size_.width() * 254 / (10 * dpi);
        case PdmHeightMM:
            return size_.height() * 254 / (10 * dpi);
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return dpi;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    // Claims all features so that QPainter passes its drawing on rather than emulating what an
    // engine lacks. Shapes and pixmaps are dropped, and text items are stored.
    struct Engine : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        // No state is tracked here, because drawTextItem() asks the painter for the transform at
        // the moment the text is drawn.
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        // The position comes in the painter's logical coordinates. Mapping it through the combined
        // transform puts the texts of differently translated rows into one coordinate system.
        // Without that, two rows could report the same baseline and be merged into one line.
        void drawTextItem(const QPointF &position, const QTextItem &item) override {
            texts.push_back({item.text(), painter()->combinedTransform().map(position), item.font(), item.width()});
        }
        Type type() const override { return User; }
        std::vector<Text> texts;
    };
    QSize size_;
    // Mutable because paintEngine() is const in QPaintDevice but has to hand out a pointer through
    // which drawing adds texts.
    mutable Engine engine_;
};

// The texts of the list as painted, line by line from the top.
QStringList paintedLines(QListView *list, std::vector<TextRecorder::Text> *texts = nullptr) {
    // The device is as large as the viewport, so positions read from it compare directly with the
    // viewport's width.
    TextRecorder device(list->viewport()->size());
    list->viewport()->render(&device);
    std::vector<qreal> baselines;
    // Collects each baseline once, with the same half-pixel tolerance that line() uses: after
    // 20.0, a text at 20.3 adds nothing and one at 36.0 starts a new line.
    for (const auto &text : device.texts())
        if (std::none_of(baselines.begin(), baselines.end(), [&](qreal y) { return qAbs(y - text.position.y()) < 0.5; }))
            baselines.push_back(text.position.y());
    std::sort(baselines.begin(), baselines.end());
    QStringList lines;
    for (const qreal y : baselines)
        lines << device.line(y);
    // The single pieces are handed out on request, for checks that need positions and widths and
    // not just the joined lines.
    if (texts)
        *texts = device.texts();
    return lines;
}

// Goes through the view's current index, the same state that the arrow keys move, so the page
// reacts as it does to a user's choice.
void selectRow(RipHistoryPage &page, int row) { page.list()->setCurrentIndex(page.list()->model()->index(row, 0)); }

QString folderAt(RipHistoryPage &page, int row) {
    return page.list()->model()->index(row, 0).data(RipHistoryModel::FolderRole).toString();
}

// The search starts at the detail widget and not at the page, because the empty-history
// placeholder also has a label named "title".
QLabel *detailLabel(RipHistoryPage &page, const QString &name) {
    return page.findChild<QWidget *>(QStringLiteral("detail"))->findChild<QLabel *>(name);
}

// Creates both folders on disk, since the page disables its file buttons for a folder that does
// not exist. The history stays untouched until fill() is called, so a test can set records of its
// own instead.
struct HistoryHarness : LibraryHarness {
    QString newer = temp.file(QStringLiteral("Newer"));
    QString older = temp.file(QStringLiteral("Older"));
    HistoryHarness() {
        QDir().mkpath(newer);
        QDir().mkpath(older);
    }
    void fill() {
        // Newest first, as the page expects. The tags in the first title are there to show that it
        // is treated as plain text and not as markup.
        library->setHistory({record(newer, QStringLiteral("Harbour <b>Lights</b>"), 1),
                             record(older, QStringLiteral("Older Rip"), 60)});
    }
};

} // namespace

TEST(RipHistoryPage, TheEmptyHistoryDescriptionIsShownWhole) {
    LibraryHarness h;
    RipHistoryPage page(*h.library);
    // The narrow size needs more wrapped lines than the wide one, and one page is resized through
    // all three. Events are processed after each change so that the layout has settled before
    // heights are read.
    for (const QSize size : {QSize(635, 520), QSize(1400, 900), QSize(330, 520)}) {
        page.resize(size);
        page.show();
        QCoreApplication::processEvents();
        auto *description = page.findChild<QWidget *>(QStringLiteral("noRippedCDs"))
                                ->findChild<QLabel *>(QStringLiteral("description"));
        // Tall enough for every wrapped line at the width it was given.
        EXPECT_GE(description->height(), description->heightForWidth(description->width())) << size.width();
        // alignment() also carries the vertical flags, so they are masked out before the
        // comparison.
        EXPECT_EQ(description->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    }
}

// dateText() takes the locale as an argument, so the result does not depend on the machine's
// settings. The 30 seconds in the sample time must not appear in any of the texts.
TEST(RipHistoryPage, DatesUseTheAbbreviatedDateAndShortTime) {
    const QDateTime date(QDate(2026, 12, 7), QTime(15, 4, 30));
    const struct {
        const char *locale;
        const char *text;
    } cases[] = {
        {"en_US", "Dec 7, 2026, 3:04 PM"},
        {"en_GB", "7 Dec 2026, 15:04"},
        {"de_DE", "7. Dez. 2026, 15:04"},
        {"fr_FR", "7 déc. 2026, 15:04"},
        {"C", "7 Dec 2026, 15:04"},
    };
    for (const auto &c : cases) {
        QString text = RipHistoryPage::dateText(date, QLocale(QString::fromLatin1(c.locale)));
        // Locale data differ in the kind of blank before AM and PM.
        text.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
        // The expected texts are read as UTF-8 because the French month contains an accented
        // letter.
        EXPECT_EQ(text, QString::fromUtf8(c.text))
            << c.locale;
    }
}

TEST(RipHistoryPage, EmptyHistoryOffersImportEvenWhileBusy) {
    LibraryHarness h;
    int shown = 0;
    // Replaces the real file dialog with a counter, so the click can be checked without a window
    // that waits for an answer.
    h.library->setOpenPanelPresenter([&](RipLibrary::OpenPanel, RipLibrary::OpenPanelCompletion) { ++shown; });
    // Set before the page exists, so the page has to pick up the busy state while it is being
    // built and not from a later change.
    h.library->setBusy(true);
    RipHistoryPage page(*h.library);
    page.show();
    auto *placeholder = page.findChild<QWidget *>(QStringLiteral("noRippedCDs"));
    ASSERT_TRUE(placeholder->isVisible());
    EXPECT_EQ(placeholder->property("symbol").toString(), QStringLiteral("clock.arrow.circlepath"));
    EXPECT_EQ(placeholder->findChild<QLabel *>(QStringLiteral("title"))->text(), QStringLiteral("No Ripped CDs"));
    EXPECT_EQ(placeholder->findChild<QLabel *>(QStringLiteral("description"))->text(),
              QStringLiteral("Verified rips appear here. You can also import existing rip folders."));
    QPushButton *import = button(page, QStringLiteral("importHistory"));
    ASSERT_NE(import, nullptr);
    EXPECT_EQ(import->text(), QStringLiteral("Import History…"));
    EXPECT_TRUE(import->isEnabled());
    import->click();
    EXPECT_EQ(shown, 1);
    h.library->setBusy(false);
}

TEST(RipHistoryPage, ShowingSelectsTheNewestAndListsTitlesVerbatim) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    // Building the page selects nothing. The newest rip is chosen when the page is shown.
    EXPECT_FALSE(page.selectedRip().has_value());
    page.show();
    ASSERT_EQ(page.selectedRip(), h.newer);
    ASSERT_EQ(page.list()->model()->rowCount(), 2);
    // Each row: its title as plain text, the date under it.
    const QStringList lines = paintedLines(page.list());
    // Two rows of two lines each, four in all. The tags come back as written, so the delegate did
    // not interpret them.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Harbour <b>Lights</b>"),
                                  RipHistoryPage::dateText(h.library->history()[0].date, QLocale()),
                                  QStringLiteral("Older Rip"),
                                  RipHistoryPage::dateText(h.library->history()[1].date, QLocale())}));
    EXPECT_EQ(page.list()->currentIndex().row(), 0);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Harbour <b>Lights</b>"));
    EXPECT_EQ(detailLabel(page, QStringLiteral("path"))->text(), h.newer);
    EXPECT_EQ(detailLabel(page, QStringLiteral("format"))->text(), h.library->history().front().format());

    // The user's choice sticks.
    selectRow(page, 1);
    EXPECT_EQ(page.selectedRip(), h.older);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Older Rip"));
}

TEST(RipHistoryPage, MissingSelectionShowsSelectARip) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    // The selection is a folder path and may name a record that is not in the history. The page
    // then asks for a choice instead of falling back to another rip.
    page.setSelectedRip(h.temp.file(QStringLiteral("Gone")));
    EXPECT_TRUE(page.findChild<QWidget *>(QStringLiteral("selectARip"))->isVisible());
}

// The callbacks record paths in place of starting a file manager or viewer, so both must be set
// before any button is clicked.
TEST(RipHistoryPage, ButtonsFollowTheFilesAndOpenThem) {
    HistoryHarness h;
    h.fill();
    QStringList revealed, opened;
    RipHistoryPage page(*h.library);
    page.setRevealFolder([&](const QString &path) { revealed << path; });
    page.setOpenFile([&](const QString &path) { opened << path; });
    page.show();
    // The folder holds no such report yet, so its button is not offered at all, unlike the other
    // two buttons, which are merely disabled when the folder is gone.
    EXPECT_EQ(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
    button(page, QStringLiteral("showInFileManager"))->click();
    button(page, QStringLiteral("openVerificationReport"))->click();
    EXPECT_EQ(revealed, QStringList{h.newer});
    // The test writes no Rip Verification.txt: the button passes on the path built from the
    // folder.
    EXPECT_EQ(opened, QStringList{h.newer + QStringLiteral("/Rip Verification.txt")});

    // Another record with a CUETools report.
    QFile report(h.older + QStringLiteral("/CUETools Verification.txt"));
    // An empty file is enough, as the button depends on its existence. It is created before the
    // row is selected, so the selection finds it.
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.close();
    selectRow(page, 1);
    QPushButton *cueTools = button(page, QStringLiteral("openCUEToolsReport"));
    ASSERT_NE(cueTools, nullptr);
    EXPECT_EQ(cueTools->text(), QStringLiteral("Open CUETools Report"));
    cueTools->click();
    EXPECT_EQ(opened.last(), h.older + QStringLiteral("/CUETools Verification.txt"));

    // A folder that went away keeps its details with both buttons disabled and no report button.
    QDir(h.older).removeRecursively();
    // Row 1 is already current, and setting it again would change nothing. Going to row 0 and back
    // makes the page look at the disk afresh.
    selectRow(page, 0);
    selectRow(page, 1);
    EXPECT_FALSE(button(page, QStringLiteral("showInFileManager"))->isEnabled());
    EXPECT_FALSE(button(page, QStringLiteral("openVerificationReport"))->isEnabled());
    EXPECT_EQ(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Older Rip"));
}

TEST(RipHistoryPage, BusyHidesReportAndTrackResults) {
    HistoryHarness h;
    h.fill();
    QFile report(h.newer + QStringLiteral("/CUETools Verification.txt"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.close();
    RipHistoryPage page(*h.library);
    page.show();
    ASSERT_NE(page.verificationView(), nullptr);
    EXPECT_EQ(page.verificationView()->rip().folder, h.newer);
    ASSERT_NE(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
    // While busy the track results and the report button go away, yet the button for the file
    // manager remains. Ending the busy state brings both back for the same record, without a new
    // selection.
    h.library->setBusy(true);
    EXPECT_EQ(page.verificationView(), nullptr);
    EXPECT_EQ(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
    EXPECT_NE(button(page, QStringLiteral("showInFileManager")), nullptr);
    h.library->setBusy(false);
    ASSERT_NE(page.verificationView(), nullptr);
    EXPECT_NE(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
}

TEST(RipHistoryPage, AnotherRecordGetsAFreshVerificationView) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    // A QPointer turns null when its object is destroyed, so it can tell later that the old view
    // was deleted and not just hidden.
    QPointer<TrackVerificationView> first = page.verificationView();
    ASSERT_TRUE(first);
    // Waits until the first view has results. Otherwise the empty results of the second view would
    // say nothing about whether old ones were carried over.
    ASSERT_TRUE(waitUntil([&] { return !first->results().empty(); }));
    selectRow(page, 1);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(page.verificationView(), nullptr);
    EXPECT_EQ(page.verificationView()->rip().folder, h.older);
    // No events have been processed since the selection, so the new view has to start out empty.
    EXPECT_TRUE(page.verificationView()->results().empty());
}

TEST(RipHistoryPage, CoverTileShowsTheSymbolWithoutACover) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    auto *cover = page.findChild<QWidget *>(QStringLiteral("detail"))->findChild<QWidget *>(QStringLiteral("cover"));
    ASSERT_NE(cover, nullptr);
    // The harness leaves the record's folder empty, so there is no cover to load. The tile keeps
    // its fixed size and shows the disc symbol.
    EXPECT_EQ(cover->size(), QSize(150, 150));
    EXPECT_EQ(Symbols::symbolOf(cover), QStringLiteral("opticaldisc"));
}

TEST(RipHistoryPage, ALongTitleIsCutInsideTheListInsteadOfWideningIt) {
    HistoryHarness h;
    // The phrase is 24 characters with its trailing blank. Twelve of them, less the last blank,
    // make 287 characters, far more than the list can show at this window size.
    const QString title = QStringLiteral("A Very Long Album Title ").repeated(12).trimmed();
    h.library->setHistory({record(h.newer, title, 1)});
    RipHistoryPage page(*h.library);
    page.resize(800, 520);
    page.show();
    QCoreApplication::processEvents();
    std::vector<TextRecorder::Text> texts;
    const QStringList lines = paintedLines(page.list(), &texts);
    // One line for the title and one for the date, so the long title was not wrapped.
    ASSERT_EQ(lines.size(), 2);
    // Cut with "…" inside the list's width, no sideways scrolling.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("…"))) << lines[0].toStdString();
    // Without the "…", which is one character, the painted text must be an exact beginning of the
    // title.
    EXPECT_TRUE(title.startsWith(lines[0].chopped(1))) << lines[0].toStdString();
    // Guards against a title that is cut down to almost nothing, which would meet the two checks
    // above.
    EXPECT_GT(lines[0].size(), 20);
    for (const auto &text : texts)
        EXPECT_LE(text.position.x() + text.width, page.list()->viewport()->width()) << text.text.toStdString();
    EXPECT_FALSE(page.list()->horizontalScrollBar()->isVisible());
    // A hidden scroll bar can still have a range that keys or the wheel could use, so the range
    // has to be zero as well.
    EXPECT_EQ(page.list()->horizontalScrollBar()->maximum(), 0);
    // The whole title stays readable as the row's tooltip.
    EXPECT_EQ(page.list()->model()->index(0, 0).data(Qt::ToolTipRole).toString(), title);
}

TEST(RipHistoryPage, KeysWalkThroughTheList) {
    HistoryHarness h;
    // This folder is never created on disk. Moving through the list does not depend on it.
    const QString third = h.temp.file(QStringLiteral("Third"));
    h.library->setHistory({record(h.newer, QStringLiteral("Newer"), 1), record(h.older, QStringLiteral("Older"), 60),
                           record(third, QStringLiteral("Third"), 120)});
    RipHistoryPage page(*h.library);
    page.show();
    page.list()->setFocus();
    // Showing the page has made row 0 current, so Down leads to row 1. End and Home then go to
    // rows 2 and 0.
    QTest::keyClick(page.list(), Qt::Key_Down);
    EXPECT_EQ(page.selectedRip(), h.older);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Older"));
    QTest::keyClick(page.list(), Qt::Key_End);
    EXPECT_EQ(page.selectedRip(), third);
    QTest::keyClick(page.list(), Qt::Key_Home);
    EXPECT_EQ(page.selectedRip(), h.newer);
    // Exactly one row is selected and it is the current one: moving by keys must not leave earlier
    // rows selected.
    EXPECT_EQ(page.list()->selectionModel()->selectedIndexes(), QModelIndexList{page.list()->currentIndex()});
}

TEST(RipHistoryPage, TheSelectionFollowsItsRecordThroughHistoryChanges) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    selectRow(page, 1);
    ASSERT_EQ(page.selectedRip(), h.older);
    // The spy starts after the row was chosen, so it counts just what the history changes cause.
    QSignalSpy changed(&page, &RipHistoryPage::selectedRipChanged);

    // A new rip arrives at the top; then the selected album is ripped again and moves up.
    const QString newest = h.temp.file(QStringLiteral("Newest"));
    // The same folder with a newer date. For the page this is still the selected record, although
    // its row and date differ.
    AudioCDRipRecord again = record(h.older, QStringLiteral("Older Rip"), 0);
    // Both lists are built before the loop starts, so history()[0] and history()[1] are the
    // original records in each. The selected rip goes from row 1 to row 2 in the first step and to
    // row 0 in the second.
    for (const auto &history : {RipLibrary::History{record(newest, QStringLiteral("Newest"), 0), h.library->history()[0],
                                                    h.library->history()[1]},
                                RipLibrary::History{again, record(newest, QStringLiteral("Newest"), 0),
                                                    h.library->history()[0]}}) {
        h.library->setHistory(history);
        EXPECT_EQ(page.selectedRip(), h.older);
        EXPECT_EQ(folderAt(page, page.list()->currentIndex().row()), h.older);
        EXPECT_EQ(page.list()->selectionModel()->selectedIndexes(), QModelIndexList{page.list()->currentIndex()});
        EXPECT_EQ(detailLabel(page, QStringLiteral("path"))->text(), h.older);
    }
    EXPECT_EQ(changed.count(), 0);

    // Gone from the history: nothing is current and the detail asks for a choice.
    h.library->setHistory({record(newest, QStringLiteral("Newest"), 0)});
    // The page keeps the folder it was given even when no record has it, and emits no change,
    // while the list has no current row.
    EXPECT_EQ(page.selectedRip(), h.older);
    EXPECT_FALSE(page.list()->currentIndex().isValid());
    EXPECT_TRUE(page.list()->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_TRUE(page.findChild<QWidget *>(QStringLiteral("selectARip"))->isVisible());
    EXPECT_EQ(changed.count(), 0);
}

// The list model follows a history change with the insertions, removals and changes it made, and
// resets only for a list out of history order; afterwards its rows are the history's.
TEST(RipHistoryModel, FollowsChangesRowByRow) {
    // The number makes the folder, so two records with the same n stand for the same album,
    // whatever their dates and titles.
    const auto at = [](int n, int minutesAgo, const QString &title = {}) {
        return record(QStringLiteral("/music/%1").arg(n), title.isEmpty() ? QStringLiteral("Album %1").arg(n) : title,
                      minutesAgo);
    };
    RipLibrary::History start;
    // Album i is 10 * (i + 1) minutes old, from 10 minutes in row 0 to 100 in row 9. The gaps
    // leave room for cases to insert records without breaking the order.
    for (int i = 0; i < 10; ++i)
        start.push_back(at(i, 10 * (i + 1)));
    // Edits a copy, so each case begins from the same list and the records it does not touch keep
    // identical dates.
    const auto with = [&](const std::function<void(RipLibrary::History &)> &edit) {
        RipLibrary::History changed = start;
        edit(changed);
        return changed;
    };
    // Neighbouring rows share one signal. "records gone" drops rows 2 to 4 and the last one, four
    // rows in two removals; "titles changed" touches rows 4, 5 and 8 and gives two change signals.
    const struct {
        const char *name;
        RipLibrary::History history;
        int inserted, removed, changed; // signals, not rows
        bool reset;
    } cases[] = {
        {"same list", start, 0, 0, 0, false},
        {"new rip at the top", with([&](auto &l) { l.insert(l.begin(), at(100, 1)); }), 1, 0, 0, false},
        {"new records all through",
         with([&](auto &l) {
             // Ages 75 and 76 fit between the rows of 70 and 80 minutes, and 35 between those of
             // 30 and 40. Inserting at 7 before 3 keeps both indexes valid for the original list.
             // Four new rows in three places make three insertions.
             l.insert(l.begin() + 7, {at(102, 75), at(103, 76)});
             l.insert(l.begin() + 3, at(101, 35));
             l.push_back(at(104, 500));
         }),
         3, 0, 0, false},
        {"records gone", with([&](auto &l) { l.erase(l.begin() + 2, l.begin() + 5), l.pop_back(); }), 0, 2, 0, false},
        {"an album ripped again moves to the top",
         with([&](auto &l) {
             // Copied before the erase, which would otherwise destroy the record. The new date
             // puts it first, and the model reports the move as one removal and one insertion.
             AudioCDRipRecord again = l[6];
             again.date = QDateTime::currentDateTimeUtc();
             l.erase(l.begin() + 6);
             l.insert(l.begin(), again);
         }),
         1, 1, 0, false},
        {"titles changed", with([&](auto &l) { l[4].title = l[5].title = l[8].title = QStringLiteral("Renamed"); }), 0, 0,
         2, false},
        {"empty", {}, 0, 1, 0, false},
        {"out of order", with([&](auto &l) { std::swap(l[1], l[7]); }), 0, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RipHistoryModel model;
        model.setHistory(start);
        // The tester checks the model's signals and indexes during each later change and aborts on
        // a contradiction. It and the spies are attached after the first fill, so that fill is not
        // counted.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setHistory(c.history);
        EXPECT_EQ(reset.count(), c.reset ? 1 : 0);
        if (!c.reset) {
            EXPECT_EQ(inserted.count(), c.inserted);
            EXPECT_EQ(removed.count(), c.removed);
            EXPECT_EQ(changed.count(), c.changed);
        }
        // Has to stop the test on a mismatch, because the loop below uses model rows to index the
        // expected history.
        ASSERT_EQ(model.rowCount(), int(c.history.size()));
        for (int row = 0; row < model.rowCount(); ++row) {
            EXPECT_EQ(model.index(row).data(RipHistoryModel::FolderRole).toString(), c.history[size_t(row)].folder);
            EXPECT_EQ(model.index(row).data(Qt::DisplayRole).toString(), c.history[size_t(row)].title);
            EXPECT_EQ(model.index(row).data(RipHistoryModel::DateTextRole).toString(),
                      RipHistoryPage::dateText(c.history[size_t(row)].date, QLocale()));
        }
        // A list in order again is followed row by row after a reset.
        model.setHistory(start);
        // Going back to the start list may itself reset the model, as after the "out of order"
        // case. Clearing the count here leaves just the next change to be judged.
        reset.clear();
        model.setHistory(with([&](auto &l) { l.insert(l.begin(), at(200, 0)); }));
        EXPECT_EQ(reset.count(), 0);
        EXPECT_EQ(model.rowCount(), 11);
    }
}

TEST(RipHistoryPage, DetailItemsDoNotOverlapWhenTheButtonsWrap) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    // The narrow width forces the buttons onto more than one line and the wide one gives them
    // room, with the height unchanged.
    for (const int width : {520, 800}) {
        page.resize(width, 480);
        page.show();
        QCoreApplication::processEvents();
        auto *detail = page.findChild<QWidget *>(QStringLiteral("detail"));
        QList<QWidget *> items{detail->findChild<QWidget *>(QStringLiteral("cover")), detailLabel(page, QStringLiteral("title")),
                               detailLabel(page, QStringLiteral("format")), detailLabel(page, QStringLiteral("path")),
                               button(page, QStringLiteral("showInFileManager")),
                               button(page, QStringLiteral("openVerificationReport"))};
        for (int a = 0; a < items.size(); ++a) {
            ASSERT_NE(items[a], nullptr) << a;
            // The items may sit in different parents, so each rectangle is moved into the detail
            // widget's coordinates before they are compared.
            const QRect first(items[a]->mapTo(detail, QPoint(0, 0)), items[a]->size());
            // Starting at a + 1 compares each pair once: six items make 15 pairs.
            for (int b = a + 1; b < items.size(); ++b) {
                const QRect second(items[b]->mapTo(detail, QPoint(0, 0)), items[b]->size());
                EXPECT_FALSE(first.intersects(second)) << width << ": " << a << " and " << b;
            }
        }
    }
}

TEST(RipHistoryPage, DatesAndDetailLinesReadOnLightAndDark) {
    // The list's date lines and the detail's format and path lines, as drawn, reach 4.5:1.
    onLightAndDark([] {
        HistoryHarness h;
        h.fill();
        RipHistoryPage page(*h.library);
        page.resize(900, 600);
        page.show();
        QCoreApplication::processEvents();
        // The second record is not selected: its date is drawn in the secondary colour.
        QListView *list = page.list();
        const QRect row = list->visualRect(list->model()->index(1, 0));
        ASSERT_FALSE(row.isEmpty());
        // The date is drawn under the title, so the lower half of the row is taken: for a row 40
        // pixels high, the top edge moves down by 20.
        const QRect dateLine = row.adjusted(0, row.height() / 2, 0, 0);
        // Grabs from the page, so the rectangle has to be moved from the viewport's coordinates to
        // the page's.
        const QImage drawn = page.grab(dateLine.translated(list->viewport()->mapTo(&page, QPoint(0, 0)))).toImage();
        EXPECT_GE(textContrast(drawn), 4.5);
        int lines = 0;
        for (QLabel *label : page.findChildren<QLabel *>()) {
            if (!label->isVisible() || label->property("style").toString() != QStringLiteral("secondary"))
                continue;
            ++lines;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_GE(textContrast(drawnArea(page, label)), 4.5);
        }
        // The loop passes over labels that are hidden or of another style. Without this count it
        // could succeed without having measured a single one.
        EXPECT_GE(lines, 2);
    });
}
