#include "app/RipHistoryPage.h"

#include "app/Symbols.h"
#include "app/TrackVerificationView.h"

#include "library/LookupFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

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

QPushButton *button(QWidget &widget, const QString &name) {
    for (QPushButton *b : widget.findChildren<QPushButton *>(name))
        if (b->isVisibleTo(&widget))
            return b;
    return nullptr;
}

QLabel *detailLabel(RipHistoryPage &page, const QString &name) {
    return page.findChild<QWidget *>(QStringLiteral("detail"))->findChild<QLabel *>(name);
}

struct HistoryHarness : LibraryHarness {
    QString newer = temp.file(QStringLiteral("Newer"));
    QString older = temp.file(QStringLiteral("Older"));
    HistoryHarness() {
        QDir().mkpath(newer);
        QDir().mkpath(older);
    }
    void fill() {
        library->setHistory({record(newer, QStringLiteral("Harbour <b>Lights</b>"), 1),
                             record(older, QStringLiteral("Older Rip"), 60)});
    }
};

} // namespace

TEST(RipHistoryPage, TheEmptyHistoryDescriptionIsShownWhole) {
    LibraryHarness h;
    RipHistoryPage page(*h.library);
    for (const QSize size : {QSize(635, 520), QSize(1400, 900), QSize(330, 520)}) {
        page.resize(size);
        page.show();
        QCoreApplication::processEvents();
        auto *description = page.findChild<QWidget *>(QStringLiteral("noRippedCDs"))
                                ->findChild<QLabel *>(QStringLiteral("description"));
        // Tall enough for every wrapped line at the width it was given.
        EXPECT_GE(description->height(), description->heightForWidth(description->width())) << size.width();
        EXPECT_EQ(description->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    }
}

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
        EXPECT_EQ(text, QString::fromUtf8(c.text))
            << c.locale;
    }
}

TEST(RipHistoryPage, EmptyHistoryOffersImportEvenWhileBusy) {
    LibraryHarness h;
    int shown = 0;
    h.library->setOpenPanelPresenter([&](RipLibrary::OpenPanel, RipLibrary::OpenPanelCompletion) { ++shown; });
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
    EXPECT_FALSE(page.selectedRip().has_value());
    page.show();
    ASSERT_EQ(page.selectedRip(), h.newer);
    ASSERT_EQ(page.list()->count(), 2);
    auto *title = page.list()->itemWidget(page.list()->item(0))->findChild<QLabel *>(QStringLiteral("title"));
    EXPECT_EQ(title->text(), QStringLiteral("Harbour <b>Lights</b>"));
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Harbour <b>Lights</b>"));
    EXPECT_EQ(detailLabel(page, QStringLiteral("path"))->text(), h.newer);
    EXPECT_EQ(detailLabel(page, QStringLiteral("format"))->text(), h.library->history().front().format());

    // The user's choice sticks.
    page.list()->setCurrentRow(1);
    EXPECT_EQ(page.selectedRip(), h.older);
    EXPECT_EQ(detailLabel(page, QStringLiteral("title"))->text(), QStringLiteral("Older Rip"));
}

TEST(RipHistoryPage, MissingSelectionShowsSelectARip) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    page.setSelectedRip(h.temp.file(QStringLiteral("Gone")));
    EXPECT_TRUE(page.findChild<QWidget *>(QStringLiteral("selectARip"))->isVisible());
}

TEST(RipHistoryPage, ButtonsFollowTheFilesAndOpenThem) {
    HistoryHarness h;
    h.fill();
    QStringList revealed, opened;
    RipHistoryPage page(*h.library);
    page.setRevealFolder([&](const QString &path) { revealed << path; });
    page.setOpenFile([&](const QString &path) { opened << path; });
    page.show();
    EXPECT_EQ(button(page, QStringLiteral("openCUEToolsReport")), nullptr);
    button(page, QStringLiteral("showInFileManager"))->click();
    button(page, QStringLiteral("openVerificationReport"))->click();
    EXPECT_EQ(revealed, QStringList{h.newer});
    EXPECT_EQ(opened, QStringList{h.newer + QStringLiteral("/Rip Verification.txt")});

    // Another record with a CUETools report.
    QFile report(h.older + QStringLiteral("/CUETools Verification.txt"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.close();
    page.list()->setCurrentRow(1);
    QPushButton *cueTools = button(page, QStringLiteral("openCUEToolsReport"));
    ASSERT_NE(cueTools, nullptr);
    EXPECT_EQ(cueTools->text(), QStringLiteral("Open CUETools Report"));
    cueTools->click();
    EXPECT_EQ(opened.last(), h.older + QStringLiteral("/CUETools Verification.txt"));

    // A folder that went away keeps its details with both buttons disabled and no report button.
    QDir(h.older).removeRecursively();
    page.list()->setCurrentRow(0);
    page.list()->setCurrentRow(1);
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
    QPointer<TrackVerificationView> first = page.verificationView();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil([&] { return !first->results().empty(); }));
    page.list()->setCurrentRow(1);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(page.verificationView(), nullptr);
    EXPECT_EQ(page.verificationView()->rip().folder, h.older);
    EXPECT_TRUE(page.verificationView()->results().empty());
}

TEST(RipHistoryPage, CoverTileShowsTheSymbolWithoutACover) {
    HistoryHarness h;
    h.fill();
    RipHistoryPage page(*h.library);
    page.show();
    auto *cover = page.findChild<QWidget *>(QStringLiteral("detail"))->findChild<QWidget *>(QStringLiteral("cover"));
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->size(), QSize(150, 150));
    EXPECT_EQ(Symbols::symbolOf(cover), QStringLiteral("opticaldisc"));
}

TEST(RipHistoryPage, ALongTitleIsCutInsideTheListInsteadOfWideningIt) {
    HistoryHarness h;
    const QString title = QStringLiteral("A Very Long Album Title ").repeated(12).trimmed();
    h.library->setHistory({record(h.newer, title, 1)});
    RipHistoryPage page(*h.library);
    page.resize(800, 520);
    page.show();
    QCoreApplication::processEvents();
    QWidget *row = page.list()->itemWidget(page.list()->item(0));
    auto *label = row->findChild<QLabel *>(QStringLiteral("title"));
    EXPECT_LE(row->width(), page.list()->viewport()->width());
    EXPECT_LE(label->geometry().right(), page.list()->viewport()->width());
    EXPECT_FALSE(page.list()->horizontalScrollBar()->isVisible());
    // The whole title stays readable: as the label's text and its tooltip.
    EXPECT_EQ(label->text(), title);
    EXPECT_EQ(label->toolTip(), title);
}
