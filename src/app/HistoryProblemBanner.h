#pragma once
// The band over the window's pages that keeps a problem with the stored rip history in sight
// (records that could not be read, where the original file was kept, a save that failed) until the
// user dismisses it.
// Hidden while the library has no history problem.
#include "library/RipLibrary.h"

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;

namespace tavro {

class HistoryProblemBanner : public QFrame {
    Q_OBJECT

public:
    // `reveal` shows a file in the file manager.
    HistoryProblemBanner(RipLibrary &library, std::function<void(QString file)> reveal, QWidget *parent = nullptr);

    QLabel *text() const { return text_; }
    QPushButton *showButton() const { return show_; }
    QToolButton *dismissButton() const { return dismiss_; }

private:
    void update();

    RipLibrary &library_;
    std::function<void(QString file)> reveal_;
    QLabel *text_ = nullptr;
    QPushButton *show_ = nullptr;
    QToolButton *dismiss_ = nullptr;
};

} // namespace tavro
