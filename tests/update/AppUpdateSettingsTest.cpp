#include "update/AppUpdateSettings.h"

#include "common/Services.h"
#include "support/Contrast.h"
#include "support/ScopedServices.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCoreApplication>

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// A checker with a release feed to ask (it is never asked here), or with the release feed client.
AppUpdate::ReleaseFetcher someFeed() {
    return [](QString, CancellationToken) -> Task<PublicAppRelease> { throw std::logic_error("not asked"); };
}

struct Checker {
    explicit Checker(AppUpdate::ReleaseFetcher feed = someFeed()) : updates(appName, product, defaults, std::move(feed)) {}
    TempDir dir;
    std::shared_ptr<QSettings> defaults =
        std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    inline static const QString appName = QStringLiteral("Tavro CD Ripper");
    inline static const QString product = QStringLiteral("cd-ripper");
    AppUpdate updates;
};

} // namespace

TEST(AppUpdateSettings, TheSwitchFollowsAndWritesTheStartupSetting) {
    TempDir dir;
    auto defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    AppUpdate updates(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"), defaults, someFeed());

    AppUpdateSettings settings(&updates);
    settings.show();
    QCheckBox *toggle = settings.startupToggle();
    EXPECT_EQ(toggle->text(), QStringLiteral("Check for updates at startup"));
    EXPECT_EQ(settings.footer()->text(), QStringLiteral("Tavro CD Ripper shows a message when a new version is available."));
    EXPECT_TRUE(toggle->isChecked());

    QSignalSpy changes(&updates, &AppUpdate::checkAtStartupChanged);
    toggle->click();
    EXPECT_FALSE(updates.checkAtStartup());
    EXPECT_EQ(defaults->value(QStringLiteral("checkForUpdatesAtStartup")), QVariant(false));
    EXPECT_EQ(changes.count(), 1);

    // A change made elsewhere shows in the switch.
    updates.setCheckAtStartup(true);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(changes.count(), 2);
}

TEST(AppUpdateSettings, IsAFixedWidthSectionCentredInItsWindow) {
    Checker checker;
    AppUpdateSettings settings(&checker.updates);
    settings.resize(900, 126);
    settings.show();
    QWidget *form = settings.startupToggle()->parentWidget()->parentWidget();
    EXPECT_EQ(form->width(), 505);
    const int left = form->geometry().left();
    const int right = settings.width() - form->geometry().right() - 1;
    EXPECT_LE(std::abs(left - right), 1);
    EXPECT_FALSE(settings.startupToggle()->isChecked());
}

TEST(AppUpdateSettings, ABuildWithoutAFeedSaysItDoesNotCheck) {
    const ScopedServices noFeed([](Services &services) { services.releaseFeedHost.clear(); });
    Checker checker(AppUpdate::ReleaseFetcher{});
    AppUpdateSettings settings(&checker.updates);
    EXPECT_FALSE(settings.startupToggle()->isEnabled());
    EXPECT_EQ(settings.footer()->text(), QStringLiteral("This build of Tavro CD Ripper doesn’t check for updates."));
}

TEST(AppUpdateSettings, TheFooterReadsOnLightAndDark) {
    onLightAndDark([] {
        Checker checker;
        AppUpdateSettings settings(&checker.updates);
        settings.resize(600, 126);
        settings.show();
        QCoreApplication::processEvents();
        EXPECT_GE(textContrast(drawnArea(settings, settings.footer())), 4.5);
    });
}
