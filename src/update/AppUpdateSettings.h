#pragma once
// The settings section of the update checker: one switch, "Check for updates at startup", bound
// to AppUpdate::checkAtStartup (switching it writes the setting at once), with a line below it
// saying what the switch does; a build without a release feed disables the switch and says that
// it does not check. 505 pixels wide; the settings window decides the height.
#include "update/AppUpdate.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace tavro {

class AppUpdateSettings : public QWidget {
    Q_OBJECT

public:
    explicit AppUpdateSettings(AppUpdate *updates, QWidget *parent = nullptr);

    AppUpdate *updates() const { return updates_; }
    QCheckBox *startupToggle() const { return toggle_; }
    QLabel *footer() const { return footer_; }

private:
    QPointer<AppUpdate> updates_;
    QCheckBox *toggle_;
    QLabel *footer_;
};

} // namespace tavro
