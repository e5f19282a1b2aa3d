/*
 * Lays out the update settings page and ties its checkbox to the update checker in both
 * directions. A click writes the setting through the checker, and a change made elsewhere comes
 * back through the checker's signal and moves the checkbox. The checker is held through a QPointer
 * and may be null, in which case the switch is disabled and the footer says that no checks happen.
 */
#include "update/AppUpdateSettings.h"

#include "common/TextColours.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavro {

namespace {
constexpr int sectionWidth = 505;
}

AppUpdateSettings::AppUpdateSettings(AppUpdate *updates, QWidget *parent)
    : QWidget(parent), updates_(updates), toggle_(new QCheckBox(tr("Check for updates at startup"))),
      footer_(new QLabel) {
    // One grouped section: the switch in a framed box, the explanation below it in a quieter colour.
    auto *section = new QFrame;
    section->setFrameShape(QFrame::StyledPanel);
    auto *sectionLayout = new QVBoxLayout(section);
    sectionLayout->addWidget(toggle_);

    footer_->setWordWrap(true);
    QPalette quieter = footer_->palette();
    quieter.setColor(QPalette::WindowText, TextColours::secondary(quieter));
    footer_->setPalette(quieter);
    QFont small = footer_->font();
    // A font sized in pixels reports a point size of -1, which can't be scaled, so it keeps its
    // size.
    if (small.pointSizeF() > 0)
        small.setPointSizeF(small.pointSizeF() * 0.9);
    footer_->setFont(small);

    auto *form = new QWidget;
    form->setFixedWidth(sectionWidth);
    auto *formLayout = new QVBoxLayout(form);
    formLayout->addWidget(section);
    formLayout->addWidget(footer_);
    formLayout->addStretch();

    auto *outer = new QHBoxLayout(this);
    outer->addStretch();
    outer->addWidget(form);
    outer->addStretch();

    // A build without a release feed says so instead of offering a switch that does nothing.
    const bool checks = updates_ && updates_->checksForUpdates();
    footer_->setText(checks ? tr("Tavro CD Ripper shows a message when a new version is available.")
                            : tr("This build of Tavro CD Ripper doesn’t check for updates."));
    if (updates_) {
        toggle_->setEnabled(checks);
        // The stored value is loaded before the toggled signal is connected, so opening the page
        // doesn't write the setting back.
        toggle_->setChecked(updates_->checkAtStartup());
        connect(toggle_, &QCheckBox::toggled, updates_, [this](bool checked) {
            if (updates_)
                updates_->setCheckAtStartup(checked);
        });
        connect(updates_, &AppUpdate::checkAtStartupChanged, toggle_, [this](bool value) {
            // Without the blocker, moving the checkbox would emit toggled and send the value
            // straight back to the checker, writing the setting again.
            const QSignalBlocker blocker(toggle_);
            toggle_->setChecked(value);
        });
    } else {
        toggle_->setEnabled(false);
    }
}

} // namespace tavro
