// The program's entry: everything happens in the application's event loop.
#include "app/CDRipperApp.h"
#include "app/ScreenshotTour.h"
#include "app/SingleInstance.h"
#include "app/StartupNotification.h"
#include "common/AppPaths.h"

#include <QApplication>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    // Qt takes the launcher's startup ID out of the environment; a second start passes it on.
    const QByteArray startupId = tavro::StartupNotification::launcherId();
    // The windows carry the program's name however it was started (build folder, AppRun, menu).
    std::vector<char *> arguments = tavro::CDRipperApp::qtArguments(argc, argv);
    int count = int(arguments.size()) - 1;
    QApplication app(count, arguments.data());
    QApplication::setOrganizationName(QStringLiteral("Tavro"));
    QApplication::setApplicationName(QStringLiteral("Tavro CD Ripper"));
    // Only the application delegate decides when the application quits.
    QApplication::setQuitOnLastWindowClosed(false);
    // One copy per user and data folder: a second start brings the running window to the front.
    const QString dataFolder = tavro::AppPaths::dataFolder();
    tavro::SingleInstance instance(tavro::SingleInstance::serverPath(dataFolder),
                                   tavro::SingleInstance::fallbackPath(dataFolder),
                                   tavro::SingleInstance::privateFolder(tavro::AppPaths::temporaryFolder()));
    instance.setStartupId(startupId);
    switch (instance.claim()) {
    case tavro::SingleInstance::Role::forwarded:
        std::puts("Tavro CD Ripper is already running; its window was brought to the front.");
        return 0;
    case tavro::SingleInstance::Role::unanswered:
        std::fputs("Tavro CD Ripper is already running but didn’t answer.\n", stderr);
        tavro::StartupNotification::cancel(startupId); // no window of this start will come
        return 1;
    case tavro::SingleInstance::Role::primary:
        break;
    }
    tavro::CDRipperApp ripper;
    QObject::connect(&instance, &tavro::SingleInstance::activationRequested, &ripper, &tavro::CDRipperApp::show);
    tavro::ScreenshotTour::startIfAsked(ripper); // scripts/screenshots.sh only
    ripper.show();
    return app.exec();
}
