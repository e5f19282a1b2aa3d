/*
 * Checks the update settings section against a real AppUpdate whose settings live in a temporary
 * ini file. The tests read the switch and the footer, click the switch or change the setting
 * behind it, and compare both sides. Whether the section is enabled depends on the release feed,
 * so some tests replace the current Services first; that must come before the AppUpdate and the
 * widget are built.
 */
#include "update/AppUpdateSettings.h"

#include "common/Services.h"
#include "support/Contrast.h"
#include "support/ScopedServices.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

using namespace tavro;
using namespace tavro::test;

namespace {

// A checker with a release feed to ask (it is never asked here), or with the release feed client.
AppUpdate::ReleaseFetcher someFeed() {
    // This lambda is no coroutine, so a call would throw at once, before there is a task to await.
    return [](QString, CancellationToken) -> Task<PublicAppRelease> { throw std::logic_error("not asked"); };
}

struct Checker {
    explicit Checker(AppUpdate::ReleaseFetcher feed = someFeed()) : updates(appName, product, defaults, std::move(feed)) {}
    TempDir dir;
    // Member order matters: the folder must exist before the settings name a file in it, and both
    // before updates is built from them. Destruction runs the other way, so the folder goes last.
    std::shared_ptr<QSettings> defaults =
        std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    inline static const QString appName = QStringLiteral("Tavro CD Ripper");
    inline static const QString product = QStringLiteral("cd-ripper");
    AppUpdate updates;
};

// The release feed the build was configured with, read from its CMake cache apart from the code
// under test; none when the build folder is not known.
std::optional<QString> configuredFeed() {
    const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
    QFile cache(build + QStringLiteral("/CMakeCache.txt"));
    // An unset variable is tested for separately, because the path would then be
    // "/CMakeCache.txt", which might exist.
    if (build.isEmpty() || !cache.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    while (!cache.atEnd()) {
        const QString line = QString::fromUtf8(cache.readLine()).trimmed();
        if (line.startsWith(QLatin1String("TAVRO_UPDATE_FEED_URL:")))
            return line.section(QLatin1Char('='), 1);
    }
    // A readable cache without the entry counts as configured without a feed. The empty string,
    // unlike nullopt, lets the test run and expect no checks.
    return QString();
}

} // namespace

// A build holds the feed it was configured with and no other: one configured without a feed
// (every test build here) asks no host and says so.
TEST(AppUpdateSettings, ABuildHoldsTheFeedItWasConfiguredWith) {
    const std::optional<QString> configured = configuredFeed();
    if (!configured)
        GTEST_SKIP() << "TAVRO_BUILD_DIR names no configured build";
    const Services asBuilt;
    EXPECT_EQ(asBuilt.releaseFeedHost, QUrl(*configured).authority());
    EXPECT_EQ(Services::builtInReleaseFeed(), configured->isEmpty() ? QUrl() : QUrl(*configured));

    const ScopedServices defaults([](Services &services) { services = Services(); });
    // The empty fetcher leaves AppUpdate with the release feed client, so the result depends on
    // the configured feed.
    Checker checker(AppUpdate::ReleaseFetcher{});
    EXPECT_EQ(checker.updates.checksForUpdates(), !configured->isEmpty());
    AppUpdateSettings settings(&checker.updates);
    EXPECT_EQ(settings.startupToggle()->isEnabled(), !configured->isEmpty());
    if (configured->isEmpty()) {
        EXPECT_EQ(settings.footer()->text(), QStringLiteral("This build of Tavro CD Ripper doesn’t check for updates."));
    }
}

TEST(AppUpdateSettings, TheSwitchFollowsAndWritesTheStartupSetting) {
    TempDir dir;
    auto defaults = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    // Stored before AppUpdate is built, so that the switch starts out on and the click below turns
    // it off.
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
    // Two in total, one per change: the switch following the setting must not count as a change of
    // its own.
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
    // QRect::right() is one less than the true edge, hence the extra 1. A form 505 wide in 900
    // leaves 395 to share, so the gaps are 197 and 198 and may differ by one.
    const int right = settings.width() - form->geometry().right() - 1;
    EXPECT_LE(std::abs(left - right), 1);
    // The ini file is new and holds no value, so the setting is off by default.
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
        // Lets pending show and layout events run before the footer's pixels are measured.
        QCoreApplication::processEvents();
        EXPECT_GE(textContrast(drawnArea(settings, settings.footer())), 4.5);
    });
}
