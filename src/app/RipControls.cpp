/*
 * Lays out the rip settings panel and keeps it in step with the library, which holds the actual
 * state. User actions call the library; its change signals lead to refresh(), which reads the
 * values back into the widgets. The constructor creates the widgets first, then connects the
 * signals and calls refresh() once, because refresh() uses nearly all of them without null checks.
 * Pressing the rip button either starts the rip or, for a disc ripped before, hands the decision
 * to whoever receives the signal.
 */
#include "app/RipControls.h"

#include "app/FlowLayout.h"
#include "app/PageKit.h"
#include "app/Symbols.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace tavro {

namespace {
// The greatest width of the whole destination box, symbol included; refresh() derives the room for
// the path from it.
constexpr int kDestinationWidth = 320;
}

RipControls::RipControls(RipLibrary &library, QWidget *parent) : QWidget(parent), library_(library) {
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(18, 14, 18, 14);
    stack->setSpacing(13);
    setAutoFillBackground(true);

    auto *destinationRow = new QHBoxLayout;
    destinationRow->setSpacing(8);
    // The hint and the path share one place in the row: both are created here, and refresh() shows
    // one of them at a time.
    destinationHint_ =
        pages::symbolTextLabel(QStringLiteral("folder"), QStringLiteral("Choose where to save your rips"));
    destinationHint_->setObjectName(QStringLiteral("destinationHint"));
    pages::setSecondary(destinationHint_);
    destinationRow->addWidget(destinationHint_);
    destinationPath_ = pages::symbolTextLabel(QStringLiteral("folder"), QString());
    destinationPath_->setObjectName(QStringLiteral("destinationPath"));
    destinationPath_->setMaximumWidth(kDestinationWidth);
    // symbolTextLabel() returns the outer box, so the label that refresh() writes to is looked up
    // by its name.
    destinationText_ = destinationPath_->findChild<QLabel *>(QStringLiteral("text"));
    destinationRow->addWidget(destinationPath_);
    chooseButton_ = new QPushButton(QStringLiteral("Choose Folder…"));
    connect(chooseButton_, &QPushButton::clicked, this, [this] { library_.chooseDestination(); });
    destinationRow->addWidget(chooseButton_);
    destinationRow->addStretch(1);
    stack->addLayout(destinationRow);

    // The toggles wrap onto a second line where the window is too narrow for them.
    auto *settingsRow = new FlowLayout(16, 8);
    // Makes one checkbox and binds it to a library setter. The setter is captured by value because
    // the connection outlives this call. toggled fires for changes made by code as well as by the
    // user, which is why refresh() blocks signals when it sets a box.
    auto toggle = [&](const QString &title, const QString &help, void (RipLibrary::*setter)(bool)) {
        auto *box = new QCheckBox(title);
        box->setToolTip(help);
        // The library by pointer, not through `this`: g++ 12's -fsanitize=vptr checks a member access
        // in a lambda nested in another lambda against the wrong object and crashes the sanitized build.
        RipLibrary *library = &library_;
        connect(box, &QCheckBox::toggled, this, [library, setter](bool on) { (library->*setter)(on); });
        settingsRow->addWidget(box);
        return box;
    };
    autoRip_ = toggle(QStringLiteral("Auto Rip"),
                      QStringLiteral("Rip recognized CDs when inserted and eject them after verification."),
                      &RipLibrary::setAutoRipEnabled);
    ejectAfterRip_ = toggle(QStringLiteral("Eject after manual rip"), QString(), &RipLibrary::setEjectAfterRip);
    verify_ = toggle(QStringLiteral("Check with CUETools"),
                     QStringLiteral("Compare a checksum from the saved tracks with the CUETools Database."),
                     &RipLibrary::setVerifyWithCUETools);
    saveImage_ = toggle(QStringLiteral("Save FLAC image + CUE"),
                        QStringLiteral("Add one verified disc image and a CUE sheet alongside the individual tracks."),
                        &RipLibrary::setSaveDiscImage);
    stack->addLayout(settingsRow);

    status_ = pages::plainLabel(QString());
    status_->setObjectName(QStringLiteral("autoRipStatus"));
    pages::setSecondary(status_);
    stack->addWidget(status_);

    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);

    auto *actionRow = new QHBoxLayout;
    auto *format = pages::plainLabel(QStringLiteral("FLAC · 16-bit · 44.1 kHz"));
    pages::setSecondary(format);
    actionRow->addWidget(format);
    actionRow->addStretch(1);
    ripButton_ = new QPushButton(QStringLiteral("Rip CD"));
    Symbols::tag(ripButton_, QStringLiteral("opticaldisc"));
    ripButton_->setIcon(Symbols::icon(QStringLiteral("opticaldisc")));
    ripButton_->setMinimumSize(148, 30);
    QFont font = ripButton_->font();
    font.setBold(true);
    ripButton_->setFont(font);
    connect(ripButton_, &QPushButton::clicked, this, &RipControls::ripPressed);
    actionRow->addWidget(ripButton_);
    stack->addLayout(actionRow);

    // The default action: Return anywhere in the window, only while the button may act.
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_Return), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        // isEnabled() also takes the disabled parents into account, so Return does nothing while
        // the library is busy. isVisibleTo() is false when the button or a parent below the window
        // is hidden, so Return does not start a rip from a page that is out of sight. click()
        // takes the same path as the mouse, including the duplicate check.
        if (ripButton_->isEnabled() && ripButton_->isVisibleTo(window()))
            ripButton_->click();
    });
    // Key_Enter is the keypad's key, distinct from Key_Return; it is passed on to the first
    // shortcut so that both obey the same conditions.
    auto *enter = new QShortcut(QKeySequence(Qt::Key_Enter), this);
    enter->setContext(Qt::WindowShortcut);
    connect(enter, &QShortcut::activated, shortcut, &QShortcut::activated);

    pages::onAnyChange(library_, this, SLOT(refresh()));
    refresh();
}

// Safe to repeat: it derives everything from the library's current values, and may run several
// times for one change.
void RipControls::refresh() {
    // Disables the whole panel at once. Enabling it again does not override the button's own
    // state, which is set at the end.
    setEnabled(!library_.busy());

    const auto &destination = library_.destination();
    destinationHint_->setVisible(!destination);
    destinationPath_->setVisible(destination.has_value());
    if (destination) {
        const QString path = *destination;
        // The 18 pixels are the symbol's 14 and the spacing of 4, which leaves 302 for the path.
        // It is cut in the middle so that its start and the last folder stay readable; the
        // tooltips and the accessible name carry it whole.
        const int room = kDestinationWidth - 18;
        destinationText_->setText(destinationText_->fontMetrics().elidedText(path, Qt::ElideMiddle, room));
        destinationPath_->setToolTip(path);
        destinationText_->setToolTip(path);
        destinationPath_->setAccessibleName(QStringLiteral("Save to ") + path);
    }

    const auto setChecked = [](QCheckBox *box, bool on) {
        if (box->isChecked() != on) {
            // Without the blocker, setting the box would emit toggled and send the library's own
            // value back to its setter.
            const QSignalBlocker blocker(box);
            box->setChecked(on);
        }
    };
    setChecked(autoRip_, library_.autoRipEnabled());
    setChecked(ejectAfterRip_, library_.ejectAfterRip());
    setChecked(verify_, library_.verifyWithCUETools());
    setChecked(saveImage_, library_.saveDiscImage());

    const auto status = library_.autoRipStatus();
    status_->setVisible(status.has_value());
    status_->setText(status.value_or(QString()));

    // Set even while the panel is disabled, so the right state shows as soon as the panel is
    // enabled.
    ripButton_->setEnabled(library_.canRip() && !library_.loadingArtwork());
}

// For a disc ripped before, no rip starts here: the signal is all that happens, and its receiver
// has to start one if it is wanted.
void RipControls::ripPressed() {
    if (library_.previousRip())
        emit duplicateRipRequested();
    else
        library_.rip();
}

} // namespace tavro
