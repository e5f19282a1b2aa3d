// The program's entry: everything happens in the application's event loop.
#include "app/CDRipperApp.h"
#include "app/ScreenshotTour.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tavro"));
    QApplication::setApplicationName(QStringLiteral("Tavro CD Ripper"));
    // Only the application delegate decides when the application quits.
    QApplication::setQuitOnLastWindowClosed(false);
    tavro::CDRipperApp ripper;
    tavro::ScreenshotTour::startIfAsked(ripper); // scripts/screenshots.sh only
    ripper.show();
    return app.exec();
}
