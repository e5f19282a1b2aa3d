/*
 * Shows the library's current history problem as a strip with a text, a button that reveals the
 * file concerned and a dismiss button. It keeps no copy of the problem: update() and the click
 * handler each read it from the library, which must therefore outlive the banner.
 */
#include "app/HistoryProblemBanner.h"

#include "app/PageKit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace tavro {

HistoryProblemBanner::HistoryProblemBanner(RipLibrary &library, std::function<void(QString file)> reveal,
                                           QWidget *parent)
    : QFrame(parent), library_(library), reveal_(std::move(reveal)) {
    setObjectName(QStringLiteral("historyProblem"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    setFrameShape(QFrame::NoFrame);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto *icon = pages::symbolLabel(QStringLiteral("exclamationmark.triangle"), 16, this);
    pages::setOrange(icon);
    text_ = pages::plainLabel(QString(), this);
    text_->setObjectName(QStringLiteral("text"));
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pages::setOrange(text_);
    // A word-wrapped label asks for its height at its own width; the row gives it the rest.
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    show_ = new QPushButton(QStringLiteral("Show Original File"), this);
    show_->setObjectName(QStringLiteral("showKeptFile"));
    dismiss_ = pages::dismissButton(this);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    row->addWidget(show_, 0, Qt::AlignVCenter);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);

    connect(show_, &QPushButton::clicked, this, [this] {
        // Read at the click, as the problem may have changed since the button was set up. A kept
        // original wins over a failed save, the same order in which update() picks the label.
        const auto &problem = library_.historyProblem();
        if (!problem || !reveal_)
            return;
        // The original kept aside, or, after a failed save, the folder where it must be mended.
        if (problem->keptAs)
            reveal_(*problem->keptAs);
        else if (problem->saveFailure)
            reveal_(library_.historyFile());
    });
    // Does not hide the banner itself; that happens when update() runs and finds no problem.
    connect(dismiss_, &QToolButton::clicked, this, [this] { library_.dismissHistoryProblem(); });
    connect(&library_, &RipLibrary::historyProblemChanged, this, &HistoryProblemBanner::update);
    // Sets the first state, so a banner without a problem stays hidden when its parent is shown.
    update();
}

// Hides QWidget::update(), so a plain update() in this class refreshes the content and does not
// request a repaint.
void HistoryProblemBanner::update() {
    const auto &problem = library_.historyProblem();
    if (!problem) {
        hide();
        text_->clear();
        return;
    }
    text_->setText(problem->text());
    show_->setText(problem->keptAs ? QStringLiteral("Show Original File") : QStringLiteral("Show History File"));
    // With neither a kept file nor a failed save there is nothing to reveal, and only the text and
    // the dismiss button remain.
    show_->setVisible(problem->keptAs || problem->saveFailure);
    show();
}

} // namespace tavro
