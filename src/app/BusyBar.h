#pragma once
// A progress bar that shows its busy state (range 0 to 0) as a block sweeping across an empty
// track. Styles draw a busy QProgressBar as they like, and some (Fusion) draw it full, which
// reads as "done". With a real range it is an ordinary progress bar.
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QProgressBar>

namespace tavro {

class BusyBar : public QProgressBar {
public:
    explicit BusyBar(QWidget *parent = nullptr);

    bool isBusy() const { return minimum() == maximum(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QBasicTimer timer_;
    QElapsedTimer clock_;
};

} // namespace tavro
