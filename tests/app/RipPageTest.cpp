/*
 * Checks the page for ripping a disc against a library that a test harness controls. Tests work in
 * both directions: they change the library and look at the widgets, or type, click and choose in
 * the widgets and read the library back. Widgets are found by object name, and track rows by their
 * number. Lookups and edition choices can leave work running, so such tests let the harness settle
 * before they end. The later tests measure layout, focus and colours, which need a shown page and
 * processed events before anything is read.
 */
#include "app/RipPage.h"

#include "app/Symbols.h"

#include <QImage>

#include "library/LookupFixtures.h"
#include "support/Contrast.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavro;
using namespace tavro::test;

namespace {

// Returns null if no child has this name and type. Callers mostly use the result directly, so
// renaming an object in the page means changing the name here too.
template <typename T = QWidget>
T *part(QWidget &page, const QString &name) {
    return page.findChild<T *>(name);
}

QStringList items(QComboBox *box) {
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

// Rows are named by track number, starting at 1, whereas the library's track list starts at 0: the
// row of track 3 edits tracks()[2].
QLineEdit *trackField(RipPage &page, int number, const QString &which) {
    return part(page, QStringLiteral("track%1").arg(number))->findChild<QLineEdit *>(which);
}

} // namespace

TEST(RipPage, StatesWithoutADisc) {
    LibraryHarness h;
    RipPage page(*h.library);
    page.show();
    // The harness's library counts as scanning from the start, so the page opens in that state
    // until a scan is reported as finished.
    EXPECT_EQ(page.states()->currentWidget()->objectName(), QStringLiteral("scanning"));
    h.library->setScanning(false);
    EXPECT_EQ(page.states()->currentWidget()->objectName(), QStringLiteral("insertDisc"));
    auto *refreshButton = part<QPushButton>(page, QStringLiteral("refreshDrives"));
    EXPECT_TRUE(refreshButton->isEnabled());
    h.library->setBusy(true);
    // Being busy does not block the search for drives, unlike the disc fields, which are disabled
    // then.
    EXPECT_TRUE(refreshButton->isEnabled());
    h.library->setBusy(false);

    // A current disc is shown even while a scan runs.
    h.show(makeDisc());
    // The disc takes precedence over the scan: a rescan must not replace the details that a user
    // may be editing.
    h.library->setScanning(true);
    EXPECT_EQ(page.states()->currentWidget()->objectName(), QStringLiteral("disc"));
}

TEST(RipPage, RefreshDrivesRescans) {
    LibraryHarness h;
    h.library->setScanning(false);
    RipPage page(*h.library);
    // The id grows with each scan, so comparing it shows that the click began a new one, even if
    // that scan ends quickly.
    const qint64 before = h.library->scanID();
    part<QPushButton>(page, QStringLiteral("refreshDrives"))->click();
    EXPECT_GT(h.library->scanID(), before);
    // The scan goes on after the click returns, so the test waits for its end before the harness
    // is torn down.
    EXPECT_TRUE(waitUntil([&] { return !h.library->scanning(); }));
}

TEST(RipPage, HeaderShowsAndEditsTheDetails) {
    LibraryHarness h;
    // The last part of the mount path becomes the disc's name and the first album title. The tag
    // in it has to appear as typed characters.
    AudioCDDisc disc = makeDisc(QStringLiteral("/media/<b>Harbour"));
    h.show(disc);
    RipPage page(*h.library);
    page.show();
    EXPECT_EQ(items(part<QComboBox>(page, QStringLiteral("discPicker"))), QStringList{QStringLiteral("<b>Harbour")});
    auto *album = part<QLineEdit>(page, QStringLiteral("album"));
    EXPECT_EQ(album->text(), QStringLiteral("<b>Harbour"));
    EXPECT_EQ(album->placeholderText(), QStringLiteral("Album title"));
    EXPECT_EQ(album->accessibleName(), QStringLiteral("Album"));
    EXPECT_EQ(part<QLineEdit>(page, QStringLiteral("artist"))->placeholderText(), QStringLiteral("Album artist"));

    album->setFocus();
    // The present title is selected so that typing replaces it. The library then holds "Songs"
    // alone and not the old title with an addition.
    album->selectAll();
    QTest::keyClicks(album, QStringLiteral("Songs"));
    EXPECT_EQ(h.library->album(), QStringLiteral("Songs"));
    QTest::keyClicks(part<QLineEdit>(page, QStringLiteral("artist")), QStringLiteral("Band"));
    EXPECT_EQ(h.library->artist(), QStringLiteral("Band"));

    auto *number = part<QSpinBox>(page, QStringLiteral("discNumber"));
    EXPECT_EQ(number->text(), QStringLiteral("Disc 1"));
    // 1 is the lowest disc number, so stepping down from it changes nothing.
    number->stepDown();
    EXPECT_EQ(h.library->discNumber(), 1);
    number->setValue(2);
    EXPECT_EQ(h.library->discNumber(), 2);
    EXPECT_EQ(number->text(), QStringLiteral("Disc 2"));
    // Values above the range end at its upper limit: 150 becomes 99 in the library.
    number->setValue(150);
    EXPECT_EQ(h.library->discNumber(), 99);
    // The other direction: a change made in the library has to reach the spin box as well.
    h.library->setDiscNumber(5);
    EXPECT_EQ(number->value(), 5);

    EXPECT_FALSE(part(page, QStringLiteral("alreadyRipped"))->isVisible());
    EXPECT_FALSE(part(page, QStringLiteral("unavailableWarning"))->isVisible());
    // The disc is a local copy, so the change takes effect only when it is given to the library
    // again.
    disc.allAudioTracksAvailable = false;
    h.library->setDisc(disc);
    EXPECT_TRUE(part(page, QStringLiteral("unavailableWarning"))->isVisible());
}

TEST(RipPage, AlreadyRippedBadge) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.show();
    auto *badge = part(page, QStringLiteral("alreadyRipped"));
    EXPECT_FALSE(badge->isVisible());
    AudioCDRipRecord earlier;
    earlier.folder = h.temp.file(QStringLiteral("Earlier"));
    earlier.title = QStringLiteral("Harbour Lights <i>Live</i>");
    // The shared fixture id links this earlier rip to the disc on show. The folder is never
    // created, so the badge does not depend on the files still being there.
    earlier.musicBrainzID = kDiscID;
    // Set after the page is shown, so the badge has to react to a history change and not just to a
    // new disc.
    h.library->setHistory({earlier});
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->toolTip(), earlier.title);
}

TEST(RipPage, TracksShowAndEditTheLibrarysTracks) {
    LibraryHarness h;
    AudioCDDisc disc = makeDisc();
    h.show(disc);
    auto tracks = disc.tracks;
    // 245.2 seconds are 4 minutes and 5.2 seconds. The row shows "4:05", with the seconds padded
    // to two digits and without the fraction.
    tracks[1].duration = 245.2;
    tracks[1].title = QStringLiteral("<b>Two</b>");
    h.library->setTracks(tracks);
    RipPage page(*h.library);
    page.show();
    EXPECT_EQ(trackField(page, 2, QStringLiteral("title"))->text(), QStringLiteral("<b>Two</b>"));
    EXPECT_EQ(trackField(page, 2, QStringLiteral("title"))->accessibleName(), QStringLiteral("Track 2 title"));
    EXPECT_EQ(trackField(page, 2, QStringLiteral("artist"))->placeholderText(), QStringLiteral("Use album artist"));
    EXPECT_EQ(part(page, QStringLiteral("track2"))->findChild<QLabel *>(QStringLiteral("duration"))->text(), QStringLiteral("4:05"));

    QLineEdit *title = trackField(page, 3, QStringLiteral("title"));
    title->setFocus();
    // The cursor may stand at the beginning of the field, so End is pressed first to have the "!"
    // added after the title.
    QTest::keyClick(title, Qt::Key_End);
    QTest::keyClicks(title, QStringLiteral("!"));
    EXPECT_EQ(h.library->tracks()[2].title, QStringLiteral("Audio Track 3!"));
    EXPECT_EQ(trackField(page, 3, QStringLiteral("title")), title); // the row stays while typing
    QTest::keyClicks(trackField(page, 1, QStringLiteral("artist")), QStringLiteral("Guest"));
    EXPECT_EQ(h.library->tracks()[0].artist, QStringLiteral("Guest"));
    // An artist typed for track 1 must not spread to its neighbour, which stays empty and so keeps
    // using the album artist.
    EXPECT_EQ(h.library->tracks()[1].artist, QString());
}

TEST(RipPage, LongTextsShowTheirBeginning) {
    LibraryHarness h;
    AudioCDDisc disc = makeDisc();
    h.show(disc);
    RipPage page(*h.library);
    page.resize(800, 600);
    page.show();
    const QString artist = QStringLiteral("Orchestra of the Age of Enlightenment with a Choir of Many Voices");
    auto tracks = h.library->tracks();
    tracks[0].artist = artist;
    h.library->setTracks(tracks);
    h.library->setAlbum(QStringLiteral("A Very Long Album Title That Does Not Fit Into The Field At All, Part ") +
                        QString(80, QLatin1Char('x')));
    QLineEdit *field = trackField(page, 1, QStringLiteral("artist"));
    // If the text fitted, a cursor at the beginning would say nothing about which part is visible.
    // A QLineEdit scrolls to keep its cursor in view, so position 0 means that the beginning
    // shows.
    ASSERT_GT(field->fontMetrics().horizontalAdvance(artist), field->width());    // it does not fit
    EXPECT_EQ(field->text(), artist);
    EXPECT_EQ(field->cursorPosition(), 0);
    // part() returns a plain QWidget here, so the cursor position is read through the property
    // system.
    EXPECT_EQ(part(page, QStringLiteral("album"))->property("cursorPosition").toInt(), 0);

    // Typed text stays where the typing is, and shows its beginning once the field is left.
    QApplication::setActiveWindow(&page);
    QLineEdit *title = trackField(page, 2, QStringLiteral("title"));
    title->setFocus();
    // Focus may arrive only once events have been handled, and it needs an active window. Going on
    // too early would test a field that never had the focus.
    ASSERT_TRUE(waitUntil([&] { return title->hasFocus(); }));
    QTest::keyClick(title, Qt::Key_End);
    QTest::keyClicks(title, QStringLiteral(" (Live at the Royal Albert Hall, Second Night, Encore)"));
    EXPECT_EQ(title->cursorPosition(), title->text().size());
    // Moving the focus to another field is what sends the first one back to its beginning. While
    // typing, the cursor stays at the end.
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    EXPECT_EQ(title->cursorPosition(), 0);
}

TEST(RipPage, DurationTexts) {
    EXPECT_EQ(RipPage::durationText(0), QStringLiteral("0:00"));
    EXPECT_EQ(RipPage::durationText(59.4), QStringLiteral("0:59"));
    // 3725 seconds are 62 * 60 + 5. Minutes run on past 59 and there is no hours part.
    EXPECT_EQ(RipPage::durationText(3725), QStringLiteral("62:05"));
}

TEST(RipPage, EverythingIsDisabledWhileBusy) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.show();
    const QStringList names{QStringLiteral("discPicker"), QStringLiteral("coverMenu"), QStringLiteral("album"),
                            QStringLiteral("artist"), QStringLiteral("discNumber"), QStringLiteral("lookup"),
                            QStringLiteral("editionPicker")};
    // Checked before the busy state is set, so that a widget disabled for some other reason cannot
    // pass the second loop. Being enabled is independent of being visible: the edition picker is
    // hidden while there are no editions.
    for (const QString &name : names)
        EXPECT_TRUE(part(page, name)->isEnabled()) << name.toStdString();
    h.library->setBusy(true);
    for (const QString &name : names)
        EXPECT_FALSE(part(page, name)->isEnabled()) << name.toStdString();
    EXPECT_FALSE(trackField(page, 1, QStringLiteral("title"))->isEnabled());
    // The same fields must become usable again once the library is idle, without the page being
    // rebuilt by the test.
    h.library->setBusy(false);
    EXPECT_TRUE(trackField(page, 1, QStringLiteral("title"))->isEnabled());
}

TEST(RipPage, LookupRow) {
    LibraryHarness h;
    // A disc without an id cannot be looked up, so the button is visible but disabled.
    h.show(makeDisc(QStringLiteral("/media/No ID"), 3, std::nullopt));
    RipPage page(*h.library);
    page.show();
    auto *lookup = part<QPushButton>(page, QStringLiteral("lookup"));
    EXPECT_EQ(lookup->text(), QStringLiteral("Look Up CD Details…"));
    EXPECT_FALSE(lookup->isEnabled());
    EXPECT_FALSE(part(page, QStringLiteral("lookupAttempt"))->isVisible());
    EXPECT_FALSE(part(page, QStringLiteral("coverSpinner"))->isVisible());

    h.library->setLoadingArtwork(true);
    EXPECT_TRUE(part(page, QStringLiteral("coverSpinner"))->isVisible());
    EXPECT_EQ(part(page, QStringLiteral("coverSpinner"))->accessibleName(), QStringLiteral("Loading cover artwork"));

    // Artwork is still marked as loading during these attempts, yet the cover spinner is hidden:
    // the attempt row is then the one sign of progress, and it takes the place of the lookup and
    // search buttons.
    for (int attempt : {1, 2, 3}) {
        h.library->setLookupAttempt(attempt);
        EXPECT_TRUE(part(page, QStringLiteral("lookupAttempt"))->isVisible());
        EXPECT_EQ(part<QLabel>(page, QStringLiteral("attemptText"))->text(),
                  QStringLiteral("Looking up CD details… Attempt %1 of 3").arg(attempt));
        EXPECT_FALSE(lookup->isVisible());
        EXPECT_FALSE(part(page, QStringLiteral("searchAlbum"))->isVisible());
        EXPECT_FALSE(part(page, QStringLiteral("coverSpinner"))->isVisible());
    }
    // No value means that no lookup is running, which brings the button back.
    h.library->setLookupAttempt(std::nullopt);
    h.library->setLoadingArtwork(false);
    EXPECT_TRUE(lookup->isVisible());
}

TEST(RipPage, LookupButtonStartsTheLookupAndSearchAsksTheWindow) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.show();
    part<QPushButton>(page, QStringLiteral("lookup"))->click();
    // Either sign is accepted, because the click may already have led to a first attempt or just
    // have created the task.
    EXPECT_TRUE(h.library->metadataTask().has_value() || h.library->lookupAttempt().has_value());
    // Lets the lookup finish, as its outcome decides whether a search can be offered below.
    h.settle();

    auto *search = part<QPushButton>(page, QStringLiteral("searchAlbum"));
    // The expected value is asked from the library instead of being fixed, and the click further
    // down is tried just in the case where the button is shown.
    EXPECT_EQ(search->isVisible(), h.library->canSearchAlbum());
    // The "&" is shown, not taken as a shortcut marker.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(search)->text(QAccessible::Name),
              QStringLiteral("Search by Artist & Album…"));
    // In a button's text a single "&" marks the next character as a shortcut, so the text has to
    // escape it. An empty mnemonic shows that it does.
    EXPECT_TRUE(QKeySequence::mnemonic(search->text()).isEmpty());
    if (h.library->canSearchAlbum()) {
        QSignalSpy asked(&page, &RipPage::searchRequested);
        search->click();
        ASSERT_EQ(asked.count(), 1);
        // The signal carries the disc itself, so the receiver does not have to ask the library
        // which disc was meant.
        EXPECT_EQ(asked.at(0).at(0).value<AudioCDDisc>().id, h.library->disc()->id);
    }
}

TEST(RipPage, EditionPicker) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.show();
    auto *picker = part<QComboBox>(page, QStringLiteral("editionPicker"));
    EXPECT_FALSE(picker->isVisible());

    const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
    AudioCDMetadata one = makeEdition(first, QStringLiteral("Songs"));
    // An empty part is left out together with its separator, so this edition reads "Songs · GB"
    // and not "Songs ·  · GB".
    one.artist.clear();
    one.country = QStringLiteral("GB");
    h.library->setEditions({one});
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(items(picker), (QStringList{QStringLiteral("Enter details manually"), QStringLiteral("Songs · GB")}));

    AudioCDMetadata two = makeEdition(second, QStringLiteral("Songs"));
    two.editionDate = QStringLiteral("1999-03");
    two.catalogNumbers = {QStringLiteral("CAT 1"), QStringLiteral("CAT 2")};
    // With two editions to choose from, the first is marked as the best match. A single edition
    // carries no such mark. The second one's text uses just the first of its two catalogue
    // numbers.
    h.library->setEditions({one, two});
    EXPECT_EQ(items(picker), (QStringList{QStringLiteral("Enter details manually"), QStringLiteral("Songs · GB · Best match"),
                                          QStringLiteral("Songs · Harbour Lights · 1999-03 · CAT 1")}));
    // Receiving editions does not choose one: the entry for manual details stays current until the
    // user picks another.
    EXPECT_EQ(picker->currentIndex(), 0);

    // A QComboBox emits activated() for a user's choice and not for setCurrentIndex(), so the test
    // emits it itself. The signal does not move the index, so index 2 afterwards shows that the
    // picker follows the library.
    picker->activated(2);
    EXPECT_EQ(h.library->editionID(), second);
    EXPECT_EQ(picker->currentIndex(), 2);
    // Entry 0 stands for no edition, so the edition with index i in the library is entry i + 1.
    picker->activated(0);
    EXPECT_FALSE(h.library->editionID().has_value());
    h.settle();
}

TEST(RipPage, CoverMenu) {
    LibraryHarness h;
    h.show(makeDisc());
    int shown = 0;
    // Counts requests for a dialog, so choosing a cover does not open a real one.
    h.library->setOpenPanelPresenter([&](RipLibrary::OpenPanel, RipLibrary::OpenPanelCompletion) { ++shown; });
    RipPage page(*h.library);
    page.show();
    QMenu *menu = part<QToolButton>(page, QStringLiteral("coverMenu"))->menu();
    ASSERT_EQ(menu->actions().size(), 2);
    QAction *choose = menu->actions()[0];
    QAction *remove = menu->actions()[1];
    EXPECT_EQ(choose->text(), QStringLiteral("Choose Cover…"));
    EXPECT_TRUE(choose->isVisible());
    EXPECT_FALSE(remove->isVisible());
    choose->trigger();
    EXPECT_EQ(shown, 1);
    auto *cover = part(page, QStringLiteral("cover"));
    EXPECT_EQ(cover->size(), QSize(100, 100));
    EXPECT_EQ(Symbols::symbolOf(cover), QStringLiteral("opticaldisc"));

    // A path to a file that does not exist still counts as artwork: it can be removed, while the
    // tile goes on showing the symbol.
    h.library->setArtwork(h.temp.file(QStringLiteral("missing.jpg")));
    EXPECT_TRUE(remove->isVisible());
    EXPECT_EQ(Symbols::symbolOf(part(page, QStringLiteral("cover"))), QStringLiteral("opticaldisc"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    // A small real image is written so that the tile has something to load. The symbol then gives
    // way to the picture.
    ASSERT_TRUE(image.save(h.temp.file(QStringLiteral("cover.png"))));
    h.library->setArtwork(h.temp.file(QStringLiteral("cover.png")));
    EXPECT_EQ(Symbols::symbolOf(part(page, QStringLiteral("cover"))), QString());
    // Goes through the menu action, which has to clear the artwork in the library and then hide
    // itself.
    remove->trigger();
    EXPECT_FALSE(h.library->artwork().has_value());
    EXPECT_FALSE(remove->isVisible());
}

TEST(RipPage, DiscPickerSelects) {
    LibraryHarness h;
    AudioCDDisc a = makeDisc(QStringLiteral("/media/First"));
    AudioCDDisc b = makeDisc(QStringLiteral("/media/Second Disc"));
    // Makes the first disc current before the list of discs is set, so the picker has to find its
    // entry by matching the two.
    h.show(a);
    h.library->setDiscs({a, b});
    RipPage page(*h.library);
    page.show();
    auto *picker = part<QComboBox>(page, QStringLiteral("discPicker"));
    EXPECT_EQ(items(picker), (QStringList{QStringLiteral("First"), QStringLiteral("Second Disc")}));
    EXPECT_EQ(picker->currentIndex(), 0);
    // Emitted by hand, as a user's choice would be. The index checked below has to come from the
    // library's new disc.
    picker->activated(1);
    EXPECT_EQ(h.library->disc()->id, b.id);
    EXPECT_EQ(picker->currentIndex(), 1);
    h.settle();
}

TEST(RipPage, WarningAndSuccessTextsAreReadable) {
    // On the light default palette and on a dark one, the orange warning and the green badge
    // (text and symbol) reach 4.5:1 against the page they are drawn on, and stay orange and green.
    onLightAndDark([] {
        LibraryHarness h;
        AudioCDDisc disc = makeDisc();
        // Missing tracks bring up the warning and the earlier rip with the same id brings up the
        // badge, so one page shows both marks.
        disc.allAudioTracksAvailable = false;
        h.show(disc);
        AudioCDRipRecord earlier;
        earlier.folder = h.temp.file(QStringLiteral("Earlier"));
        earlier.title = QStringLiteral("Earlier");
        earlier.musicBrainzID = kDiscID;
        h.library->setHistory({earlier});
        RipPage page(*h.library);
        page.show();
        const QColor background = page.palette().color(QPalette::Window);
        struct Mark {
            const char *name;
            int hueLow, hueHigh;
        };
        // The hue limits are degrees on the colour circle. They keep the text orange or green,
        // since contrast alone would also accept black or white.
        for (const Mark mark : {Mark{"unavailableWarning", 20, 45}, Mark{"alreadyRipped", 100, 160}}) {
            SCOPED_TRACE(mark.name);
            QWidget *shown = part(page, QString::fromLatin1(mark.name));
            ASSERT_TRUE(shown->isVisible());
            auto *text = shown->findChild<QLabel *>(QStringLiteral("text"));
            const QColor colour = text->palette().color(QPalette::WindowText);
            EXPECT_GE(contrastRatio(colour, background), 4.5) << colour.name().toStdString();
            EXPECT_GE(colour.hslHue(), mark.hueLow);
            EXPECT_LE(colour.hslHue(), mark.hueHigh);
            // The symbol is drawn in the same colour.
            QLabel *symbol = nullptr;
            // The symbol is the label that has a pixmap. The text label has none and is passed
            // over.
            for (QLabel *label : shown->findChildren<QLabel *>())
                if (!label->pixmap().isNull())
                    symbol = label;
            ASSERT_NE(symbol, nullptr);
            const QImage image = symbol->pixmap().toImage();
            bool found = false;
            // Only fully opaque pixels are judged, because smoothed edges are partly transparent
            // and do not carry the full colour. One pixel with enough contrast ends the search.
            for (int y = 0; y < image.height() && !found; ++y)
                for (int x = 0; x < image.width() && !found; ++x)
                    if (qAlpha(image.pixel(x, y)) == 255)
                        found = contrastRatio(QColor(image.pixel(x, y)), background) >= 4.5;
            EXPECT_TRUE(found);
        }
    });
}

TEST(RipPage, TrackArtistsGrowWithTheWindow) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.show();
    std::vector<int> widths;
    for (const int width : {615, 760, 1100, 1700}) {
        page.resize(width, 600);
        QCoreApplication::processEvents();
        const int artist = trackField(page, 1, QStringLiteral("artist"))->width();
        // The artist field stays between 130 and 220 pixels at all four widths, and the title
        // always gets more room than it.
        EXPECT_GE(artist, 130) << width;
        EXPECT_LE(artist, 220) << width;
        EXPECT_GT(trackField(page, 1, QStringLiteral("title"))->width(), artist) << width;
        widths.push_back(artist);
    }
    // Growth must be visible from 615 to 760. From 760 to 1100 the field may already have reached
    // its limit, so equal widths pass, and at 1700 it must be exactly at 220.
    EXPECT_GT(widths[1], widths[0]);
    EXPECT_GE(widths[2], widths[1]);
    EXPECT_EQ(widths[3], 220);
    EXPECT_GE(widths[0], 150); // at the window's smallest size, more than its least width
}

TEST(RipPage, TabbingThroughALongFieldShowsItsBeginningAfterwards) {
    LibraryHarness h;
    h.show(makeDisc());
    RipPage page(*h.library);
    page.resize(800, 600);
    page.show();
    auto tracks = h.library->tracks();
    tracks[0].artist = QStringLiteral("Orchestra of the Age of Enlightenment with a Choir of Many Voices");
    tracks[0].title = QStringLiteral("Symphony No. 9 in D minor, Op. 125 “Choral”: IV. Presto – Allegro assai – "
                                     "Allegro assai vivace (alla marcia) – Andante maestoso – Presto");
    h.library->setTracks(tracks);
    QApplication::setActiveWindow(&page);
    // Both columns are tested, as they differ in width. Each text must be too long for its field,
    // or the cursor position would prove nothing.
    for (const QString &which : {QStringLiteral("artist"), QStringLiteral("title")}) {
        SCOPED_TRACE(which.toStdString());
        QLineEdit *field = trackField(page, 1, which);
        ASSERT_GT(field->fontMetrics().horizontalAdvance(field->text()), field->width());
        // Tabbing in selects the whole text, which scrolls to its end; tabbing on without a change
        // brings its beginning back.
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
        EXPECT_EQ(field->cursorPosition(), field->text().size());
        // The same column in the next row, so that the field under test loses the focus without
        // having been edited.
        QLineEdit *next = trackField(page, 2, which);
        next->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return next->hasFocus(); }));
        EXPECT_EQ(field->cursorPosition(), 0);
        // The selection made by tabbing in has to go as well, not just the cursor.
        EXPECT_FALSE(field->hasSelectedText());
    }
}

TEST(RipPage, SecondaryTextsReadFromTheirPixels) {
    // Track numbers, durations and the no-disc description reach 4.5:1 as drawn, on the light
    // default palette and on a dark one.
    onLightAndDark([] {
        LibraryHarness h;
        // Ends the first scan without a disc, which brings up the page with the description that
        // is measured first.
        h.library->setScanning(false);
        RipPage page(*h.library);
        page.resize(900, 600);
        page.show();
        QCoreApplication::processEvents();
        QWidget *description = nullptr;
        // The description is found by the beginning of its text, so a change to that wording has
        // to be repeated here.
        for (auto *label : part(page, QStringLiteral("insertDisc"))->findChildren<QLabel *>())
            if (label->text().startsWith(QStringLiteral("Connect a CD drive")))
                description = label;
        ASSERT_NE(description, nullptr);
        EXPECT_GE(textContrast(drawnArea(page, description)), 4.5);

        // The track rows are needed for the second half. Events are processed after this so that
        // they are laid out before they are drawn.
        h.show(makeDisc());
        QCoreApplication::processEvents();
        for (const char *name : {"number", "duration"}) {
            SCOPED_TRACE(name);
            QWidget *label = part(page, QStringLiteral("track1"))->findChild<QLabel *>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr);
            EXPECT_GE(textContrast(drawnArea(page, label)), 4.5);
        }
    });
}

TEST(RipPage, DisabledPlaceholdersAreFainterThanDisabledValues) {
    // During a rip the fields are disabled: "Use album artist" must not read stronger than the
    // titles beside it, or the hint passes for data. While enabled it stays readable.
    onLightAndDark([] {
        LibraryHarness h;
        h.show(makeDisc());
        RipPage page(*h.library);
        page.resize(900, 600);
        page.show();
        QCoreApplication::processEvents();
        QLineEdit *title = trackField(page, 1, QStringLiteral("title"));
        QLineEdit *artist = trackField(page, 1, QStringLiteral("artist"));
        // The comparison needs one field that draws a value and one that draws its placeholder. A
        // filled artist or an empty title would make it meaningless.
        ASSERT_FALSE(title->text().isEmpty());
        ASSERT_TRUE(artist->text().isEmpty());
        // The same margin is used for all the measurements, so that hint and value are compared on
        // equal terms.
        constexpr int frame = 4;
        EXPECT_GE(textContrast(drawnArea(page, artist, frame)), 4.5);

        h.library->setBusy(true);
        QCoreApplication::processEvents();
        ASSERT_FALSE(artist->isEnabled());
        // Both are measured after the fields were disabled, each against its own drawn background.
        // The hint has to come out lower than the value, but above 1.1, since 1.0 would mean no
        // difference from the background.
        const double hint = textContrast(drawnArea(page, artist, frame));
        const double value = textContrast(drawnArea(page, title, frame));
        EXPECT_LT(hint, value);
        EXPECT_GT(hint, 1.1); // still there
    });
}
