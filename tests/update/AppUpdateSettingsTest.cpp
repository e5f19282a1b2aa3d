#include "update/AppUpdateSettings.h"

#include "support/TempDir.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

TEST(AppUpdateSettings, TheSwitchFollowsAndWritesTheStartupSetting) {
    TempDir dir;
    auto defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    defaults->setValue(QStringLiteral("checkForUpdatesAtStartup"), true);
    AppUpdate updates(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"), defaults);

    AppUpdateSettings settings(&updates);
    settings.show();
    QCheckBox *toggle = settings.startupToggle();
    EXPECT_EQ(toggle->text(), QStringLiteral("Check for updates at startup"));
    EXPECT_EQ(settings.footer()->text(), QStringLiteral("The app shows a message when a new version is available."));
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
    TempDir dir;
    auto defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    AppUpdate updates(QStringLiteral("Tavro CD Ripper"), QStringLiteral("cd-ripper"), defaults);
    AppUpdateSettings settings(&updates);
    settings.resize(900, 126);
    settings.show();
    QWidget *form = settings.startupToggle()->parentWidget()->parentWidget();
    EXPECT_EQ(form->width(), 505);
    const int left = form->geometry().left();
    const int right = settings.width() - form->geometry().right() - 1;
    EXPECT_LE(std::abs(left - right), 1);
    EXPECT_FALSE(settings.startupToggle()->isChecked());
}
