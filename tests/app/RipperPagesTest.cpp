/*
 * Puts the real pages into a RipperWindow and checks them as a user would meet them, by clicking,
 * switching pages and measuring widgets. In each test the harness comes first, then the window on
 * the harness's library, then installPages, since the widgets can only be looked up once the pages
 * are in. The two layout tests resize to the minimum size and assert that it held, because their
 * measurements mean nothing at another size.
 */
#include "app/RipperPages.h"

#include "app/PageKit.h"
#include "app/RipControls.h"
#include "app/RipHistoryPage.h"
#include "app/RipPage.h"
#include "app/RipperWindow.h"

#include "library/LookupFixtures.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QListWidget>
#include <QHelpEvent>
#include <QPushButton>
#include <QToolTip>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

TEST(RipperPages, TheWindowShowsThePagesAndAsksBeforeRippingAgain) {
    LibraryHarness h;
    h.show(makeDisc());
    h.library->setDestination(h.temp.file(QStringLiteral("Music")));
    AudioCDRipRecord earlier;
    earlier.folder = h.temp.file(QStringLiteral("Earlier"));
    earlier.title = QStringLiteral("Earlier");
    earlier.musicBrainzID = kDiscID;
    h.library->setHistory({earlier});

    int asked = 0;
    RipperWindow::Platform platform;
    // Answers "no" and counts the question. The counter is captured by reference, so it has to be
    // declared before the window that keeps this callback.
    platform.confirmRipAgain = [&] {
        ++asked;
        return false;
    };
    RipperWindow window(h.library.get(), platform);
    installPages(window, *h.library);
    EXPECT_NE(qobject_cast<RipPage *>(window.ripPage()), nullptr);
    EXPECT_NE(qobject_cast<RipHistoryPage *>(window.historyPage()), nullptr);
    auto *controls = qobject_cast<RipControls *>(window.ripControls());
    ASSERT_NE(controls, nullptr);
    window.show();

    controls->ripButton()->click();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(h.library->busy());
    EXPECT_FALSE(window.confirmDuplicate());

    // Nothing is clicked in the list: switching to the page is enough for its only record to
    // become the selected rip, named by its folder.
    window.setPage(RipperPage::history);
    EXPECT_EQ(window.selectedRip(), earlier.folder);
}

TEST(RipperPages, NoControlIsCutAtTheSmallestWindowSize) {
    LibraryHarness h;
    h.show(makeDisc());
    h.library->setDestination(h.temp.file(QStringLiteral("Music")));
    RipperWindow window(h.library.get(), RipperWindow::Platform{});
    installPages(window, *h.library);
    window.resize(window.minimumSize());
    window.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(window.size(), window.minimumSize());
    int checked = 0;
    for (QAbstractButton *button : window.findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(&window) || qobject_cast<QToolButton *>(button))
            continue;
        // Brings the button into window coordinates, where the two rectangles can be compared: one
        // starting at x = 700 and 100 wide would end beyond a window 790 wide.
        const QRect shown(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(shown)) << button->text().toStdString();
        // A button can lie inside the window and still be squeezed until its label is cut, so its
        // width is checked as well.
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 7); // the four toggles, "Choose Folder…", the lookup buttons, "Rip CD"
}

TEST(RipperPages, TheEditionPickerCutsItsTextWithAnEllipsisAtTheSmallestSize) {
    LibraryHarness h;
    h.show(makeDisc());
    h.library->setDestination(h.temp.file(QStringLiteral("Music")));
    const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
    AudioCDMetadata one = makeEdition(first, QStringLiteral("The Complete Harbour Lights Sessions, Remastered and Expanded"));
    one.editionDate = QStringLiteral("2011-10-03");
    one.country = QStringLiteral("GB");
    one.catalogNumbers = {QStringLiteral("HARBOUR-2011-DELUXE-0001")};
    h.library->setEditions({one, makeEdition(second, QStringLiteral("Songs"))});
    RipperWindow window(h.library.get(), RipperWindow::Platform{});
    installPages(window, *h.library);
    window.resize(window.minimumSize());
    window.show();
    auto *picker = window.findChild<pages::ElidedComboBox *>(QStringLiteral("editionPicker"));
    ASSERT_NE(picker, nullptr);
    // Emits the signal that a user's choice of entry 1 would send. The emission alone does not
    // move the combo box's current index.
    picker->activated(1);
    // Until the layouts have placed the picker.
    const auto placed = [&] {
        return window.rect().contains(QRect(picker->mapTo(&window, QPoint(0, 0)), picker->size()));
    };
    EXPECT_TRUE(waitUntil(placed));
    ASSERT_EQ(window.size(), window.minimumSize());
    const QString whole = picker->currentText();
    EXPECT_TRUE(whole.endsWith(QStringLiteral(" · Best match"))) << whole.toStdString();

    // Too narrow for the whole text: its beginning and an ellipsis, within the field.
    const QFontMetrics metrics = picker->fontMetrics();
    ASSERT_GT(metrics.horizontalAdvance(whole), picker->width());
    const QString shown = picker->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Without its last character, the ellipsis, the shown text must be a plain prefix of the
    // whole: "Harb…" leaves "Harb".
    EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_GE(shown.size(), 8);
    EXPECT_LE(metrics.horizontalAdvance(shown), picker->width());
    // Its tooltip shows the whole text.
    const QPoint middle = picker->rect().center();
    QHelpEvent help(QEvent::ToolTip, middle, picker->mapToGlobal(middle));
    // sendEvent delivers the event before it returns, so the tooltip can be read on the next line.
    QCoreApplication::sendEvent(picker, &help);
    EXPECT_EQ(QToolTip::text(), whole);
    QToolTip::hideText();

    // With room, the whole text.
    window.resize(1600, 900);
    EXPECT_TRUE(waitUntil([&] { return picker->shownText() == whole; })) << picker->shownText().toStdString();
    h.settle();
}
