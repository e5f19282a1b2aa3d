#pragma once
// Pictures of the window's main states, for whoever changes the window (scripts/screenshots.sh).
//
// Off unless TAVRO_SCREENSHOTS names a folder and TAVRO_SIMULATED_DRIVES describes simulated
// drives (it never touches a real drive's disc). Then the application, run with the demo's drive,
// walks through the states by itself and saves one PNG of the whole screen for each: no disc, Rip
// History empty, settings, About, disc shown, the smallest window, the edition search sheet, Tab
// focus on a track and on the toolbar, ripping, the quit alert, tracks being written (shown after
// the rip, the demo disc's being too quick to catch), saved, the alert for a folder that cannot be
// shown, Rip History full, failed. It starts with the simulated drives empty, inserts their discs once the first states are
// taken, slows the drive's reads so that a rip can be seen going, and makes one sector unreadable
// for the failed rip. When it is done it quits the application (exit code 0, or 1 when a state was
// never reached). Only the screen grab of a real display shows the window manager's frames and the
// dialogs where they are.
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QTimer;

namespace tavro {

class CDRipperApp;

class ScreenshotTour : public QObject {
    Q_OBJECT
public:
    // The tour when TAVRO_SCREENSHOTS is set (call before the window is shown), else nothing.
    static ScreenshotTour *startIfAsked(CDRipperApp &app);

private:
    struct Step {
        QString name;                     // the PNG's name without extension; empty: no picture
        std::function<bool()> ready;      // waited for (with a time limit)
        std::function<void()> before;     // run when ready, before the picture
        std::function<void()> after;      // run after the picture
    };

    ScreenshotTour(CDRipperApp &app, QString folder);
    void plan();
    void poll();
    void advance();
    void shoot(const QString &name);
    void finish(int code);

    CDRipperApp &app_;
    QString folder_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool settling_ = false;
    int waited_ = 0;
    int missed_ = 0;
    QTimer *timer_ = nullptr;
};

} // namespace tavro
