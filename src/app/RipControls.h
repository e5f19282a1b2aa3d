#pragma once
// The panel at the bottom of the rip page: destination, the four rip settings, the automatic-rip
// status line, the output format and the "Rip CD" button.
#include "library/RipLibrary.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tavro {

class RipControls : public QWidget {
    Q_OBJECT
public:
    explicit RipControls(RipLibrary &library, QWidget *parent = nullptr);

    QPushButton *ripButton() const { return ripButton_; }

signals:
    // "Rip CD" was pressed for a disc that was ripped before: the window asks before ripping.
    void duplicateRipRequested();

public slots:
    void refresh();

private slots:
    void ripPressed();

private:
    RipLibrary &library_;
    QWidget *destinationHint_ = nullptr;
    QWidget *destinationPath_ = nullptr;
    QLabel *destinationText_ = nullptr;
    QPushButton *chooseButton_ = nullptr;
    QCheckBox *autoRip_ = nullptr;
    QCheckBox *ejectAfterRip_ = nullptr;
    QCheckBox *verify_ = nullptr;
    QCheckBox *saveImage_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *ripButton_ = nullptr;
};

} // namespace tavro
