#include "app/RipperPages.h"

#include "app/RipControls.h"
#include "app/RipHistoryPage.h"
#include "app/RipPage.h"
#include "app/RipperWindow.h"

#include "library/LookupFixtures.h"

#include <QListWidget>
#include <QPushButton>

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
