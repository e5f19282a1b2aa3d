#include "app/RipperPages.h"

#include "app/RipControls.h"
#include "app/RipHistoryPage.h"
#include "app/RipPage.h"
#include "app/RipperWindow.h"

#include "library/LookupFixtures.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QListWidget>
#include <QPushButton>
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
        const QRect shown(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(shown)) << button->text().toStdString();
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 7); // the four toggles, "Choose Folder…", the lookup buttons, "Rip CD"
}
