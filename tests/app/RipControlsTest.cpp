/*
 * Checks the panel below the track list against a real library object: what the panel shows
 * follows the library's state, and what the user clicks is written back to it. Most tests change a
 * setting or a state on the library and look at the widgets at once, without waiting. Starting a
 * rip is the exception that runs on, so that test waits for its operation to finish before the
 * harness goes away.
 */
#include "app/RipControls.h"
#include "app/Symbols.h"

#include "library/LookupFixtures.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// Finds a box by its exact visible text, which makes the wording part of what is tested. Gives
// null if there is none, so a changed title shows up as a failed check or a crash at the caller.
QCheckBox *toggle(RipControls &controls, const QString &title) {
    for (QCheckBox *box : controls.findChildren<QCheckBox *>())
        if (box->text() == title)
            return box;
    return nullptr;
}

QPushButton *button(QWidget &widget, const QString &title) {
    for (QPushButton *b : widget.findChildren<QPushButton *>())
        if (b->text() == title)
            return b;
    return nullptr;
}

// A disc that may be ripped: shown, idle, with a destination and an album.
struct ReadyHarness : LibraryHarness {
    // Each of the three is needed for an enabled Rip button. Tests take one condition away and
    // look at the button again.
    ReadyHarness() {
        show(makeDisc());
        library->setDestination(temp.file(QStringLiteral("Music")));
        library->setAlbum(QStringLiteral("Harbour Lights"));
    }
};

} // namespace

TEST(RipControls, DestinationHintOrPathWithTooltip) {
    LibraryHarness h;
    RipControls controls(*h.library);
    controls.show();
    auto *hintRow = controls.findChild<QWidget *>(QStringLiteral("destinationHint"));
    // Both rows contain a label named "text", so it has to be looked up through its row and not
    // from the panel.
    auto *hint = hintRow->findChild<QLabel *>(QStringLiteral("text"));
    auto *path = controls.findChild<QWidget *>(QStringLiteral("destinationPath"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(Symbols::symbolOf(hintRow), QStringLiteral("folder"));
    EXPECT_EQ(hint->text(), QStringLiteral("Choose where to save your rips"));
    EXPECT_EQ(hint->property("style").toString(), QStringLiteral("secondary"));
    // With automatic format detection a label would show a folder named "<b>Rips</b>" as bold text
    // and lose the tags.
    EXPECT_EQ(hint->textFormat(), Qt::PlainText);
    EXPECT_TRUE(hintRow->toolTip().isEmpty());
    EXPECT_TRUE(hint->toolTip().isEmpty());
    EXPECT_FALSE(path->isVisible());
    EXPECT_FALSE(controls.ripButton()->isEnabled());

    // The 200 letters make the path far wider than the limit of 320 pixels, so it has to be
    // shortened, and the tags at its end test the plain text format.
    const QString longPath = QStringLiteral("/home/listener/") + QString(200, QLatin1Char('m')) + QStringLiteral("/<b>Rips</b>");
    h.library->setDestination(longPath);
    EXPECT_FALSE(hint->isVisible());
    EXPECT_TRUE(path->isVisible());
    EXPECT_EQ(path->toolTip(), longPath);
    EXPECT_EQ(path->accessibleName(), QStringLiteral("Save to ") + longPath);
    auto *text = path->findChild<QLabel *>(QStringLiteral("text"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // 0x2026 is the ellipsis character. The end of the path must survive the shortening, as the
    // last folder tells destinations apart, while the tooltip keeps the full path.
    EXPECT_TRUE(text->text().contains(QChar(0x2026)));
    EXPECT_TRUE(text->text().endsWith(QStringLiteral("<b>Rips</b>")));
    EXPECT_LE(path->maximumWidth(), 320);
}

TEST(RipControls, TogglesShowAndWriteTheSettingsWithTheirTooltips) {
    LibraryHarness h;
    RipControls controls(*h.library);
    struct Case {
        QString title;
        // A pointer to the library's getter, so one loop can check all four settings; it is called
        // with the .* operator on the library.
        bool (RipLibrary::*read)() const;
        QString tooltip;
    };
    const std::vector<Case> cases{
        {QStringLiteral("Auto Rip"), &RipLibrary::autoRipEnabled,
         QStringLiteral("Rip recognized CDs when inserted and eject them after verification.")},
        {QStringLiteral("Eject after manual rip"), &RipLibrary::ejectAfterRip, QString()},
        {QStringLiteral("Check with CUETools"), &RipLibrary::verifyWithCUETools,
         QStringLiteral("Compare a checksum from the saved tracks with the CUETools Database.")},
        {QStringLiteral("Save FLAC image + CUE"), &RipLibrary::saveDiscImage,
         QStringLiteral("Add one verified disc image and a CUE sheet alongside the individual tracks.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        QCheckBox *box = toggle(controls, c.title);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->toolTip(), c.tooltip);
        EXPECT_EQ(box->isChecked(), ((*h.library).*c.read)());
        const bool before = ((*h.library).*c.read)();
        // Clicked twice so that both directions are written through and the setting ends where it
        // began, whatever its default.
        box->click();
        EXPECT_EQ(((*h.library).*c.read)(), !before);
        box->click();
        EXPECT_EQ(((*h.library).*c.read)(), before);
    }
    // The other direction: a change made on the library must reach the box without a click.
    h.library->setSaveDiscImage(true);
    EXPECT_TRUE(toggle(controls, QStringLiteral("Save FLAC image + CUE"))->isChecked());
}

TEST(RipControls, StatusLineComesAndGoes) {
    LibraryHarness h;
    RipControls controls(*h.library);
    controls.show();
    auto *status = controls.findChild<QLabel *>(QStringLiteral("autoRipStatus"));
    EXPECT_FALSE(status->isVisible());
    // The plain harness has no destination, so turning Auto Rip on leads to the request for a
    // folder. A harness with one would need another text here.
    h.library->setAutoRipEnabled(true);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), QStringLiteral("Choose a folder to enable automatic ripping."));
    h.library->setAutoRipEnabled(false);
    EXPECT_FALSE(status->isVisible());
}

TEST(RipControls, EnablingOfRipAndPanel) {
    ReadyHarness h;
    RipControls controls(*h.library);
    controls.show();
    EXPECT_TRUE(controls.ripButton()->isEnabled());
    EXPECT_EQ(controls.findChild<QWidget *>(QStringLiteral("destinationPath"))->findChild<QLabel *>(QStringLiteral("text"))->text(),
              h.temp.file(QStringLiteral("Music")));

    h.library->setLoadingArtwork(true);
    EXPECT_FALSE(controls.ripButton()->isEnabled());
    h.library->setLoadingArtwork(false);
    EXPECT_TRUE(controls.ripButton()->isEnabled());

    h.library->setBusy(true);
    // Disabling the panel is enough for its children: in Qt a widget counts as disabled when its
    // parent is. The checks below confirm this for a button and a box inside it.
    EXPECT_FALSE(controls.isEnabled());
    EXPECT_FALSE(controls.ripButton()->isEnabled());
    EXPECT_FALSE(button(controls, QStringLiteral("Choose Folder…"))->isEnabled());
    EXPECT_FALSE(toggle(controls, QStringLiteral("Auto Rip"))->isEnabled());
    h.library->setBusy(false);
    EXPECT_TRUE(controls.ripButton()->isEnabled());

    // An album of three spaces counts as no album, though the text is not empty.
    h.library->setAlbum(QStringLiteral("   "));
    EXPECT_FALSE(controls.ripButton()->isEnabled());
}

TEST(RipControls, ChooseFolderShowsTheChooser) {
    LibraryHarness h;
    int shown = 0;
    // Takes the place of the real dialog. The completion is not called, so no folder is chosen and
    // the count alone is checked.
    h.library->setOpenPanelPresenter([&](RipLibrary::OpenPanel panel, RipLibrary::OpenPanelCompletion) {
        EXPECT_TRUE(panel.chooseFolders);
        ++shown;
    });
    RipControls controls(*h.library);
    button(controls, QStringLiteral("Choose Folder…"))->click();
    EXPECT_EQ(shown, 1);
}

TEST(RipControls, RipOfAPreviouslyRippedDiscAsksFirst) {
    ReadyHarness h;
    AudioCDRipRecord earlier;
    earlier.folder = h.temp.file(QStringLiteral("Music/Earlier"));
    earlier.title = QStringLiteral("Harbour Lights - Earlier");
    // The disc is recognised by this ID: the title and folder differ from those of the present
    // disc, so they cannot be what matches.
    earlier.musicBrainzID = kDiscID;
    h.library->setHistory({earlier});
    RipControls controls(*h.library);
    controls.show();
    QSignalSpy asked(&controls, &RipControls::duplicateRipRequested);
    controls.ripButton()->click();
    EXPECT_EQ(asked.count(), 1);
    // Asking must come before any work: no operation may exist until the question has been
    // answered.
    EXPECT_FALSE(h.library->busy());
    EXPECT_FALSE(h.library->operation().has_value());
}

TEST(RipControls, RipOfANewDiscStartsAtOnceAndReturnOnlyWhenEnabled) {
    ReadyHarness h;
    RipControls controls(*h.library);
    controls.show();
    controls.activateWindow();
    // The Return key is tried on the panel as a window of its own, and that works only while it is
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controls));
    QSignalSpy asked(&controls, &RipControls::duplicateRipRequested);

    // Return must not get round the disabled button: while artwork loads, it does nothing.
    h.library->setLoadingArtwork(true);
    QTest::keyClick(&controls, Qt::Key_Return);
    EXPECT_FALSE(h.library->busy());
    h.library->setLoadingArtwork(false);

    QTest::keyClick(&controls, Qt::Key_Return);
    EXPECT_EQ(asked.count(), 0);
    EXPECT_TRUE(h.library->busy());
    EXPECT_FALSE(controls.isEnabled());
    // The rip is still running here and uses the library and the temporary folder, so it is
    // brought to its end before both are destroyed.
    finish(h.library->operation());
    EXPECT_TRUE(waitUntil([&] { return !h.library->busy(); }));
}
