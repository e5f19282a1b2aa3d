/*
 * Paints a busy bar as a block sweeping to and fro over an empty groove, and leaves a real range
 * to QProgressBar. Painting drives the animation: the first busy paint starts the timer and the
 * clock, and each tick asks for a repaint. A paint with a real range, or hiding the bar, stops the
 * timer.
 */
#include "app/BusyBar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QTimerEvent>

#include <algorithm>

namespace tavro {

namespace {
constexpr int frameMilliseconds = 33;
constexpr int sweepMilliseconds = 1600; // there and back
} // namespace

BusyBar::BusyBar(QWidget *parent) : QProgressBar(parent) { setTextVisible(false); }

void BusyBar::paintEvent(QPaintEvent *event) {
    if (!isBusy()) {
        timer_.stop();
        QProgressBar::paintEvent(event);
        return;
    }
    if (!timer_.isActive()) {
        timer_.start(frameMilliseconds, this);
        clock_.start();
    }
    QStylePainter painter(this);
    QStyleOptionProgressBar track;
    initStyleOption(&track);
    track.minimum = 0;
    track.maximum = 100;
    track.progress = 0;
    track.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBarGroove, track);

    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &track, this);
    // Capped at the contents' width, so the distance left to travel is never negative.
    const int block = std::min(contents.width(), std::max(contents.width() / 4, contents.height() * 2));
    const double phase = double(clock_.elapsed() % sweepMilliseconds) / sweepMilliseconds;
    // Rises to 1 and falls back: 400 ms gives phase 0.25 and 0.5 along, 800 ms the far end, 1200
    // ms 0.5 again.
    const double along = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    QStyleOptionProgressBar chunk = track;
    chunk.rect = QRect(contents.left() + int(along * (contents.width() - block)), contents.top(), block,
                       contents.height());
    chunk.progress = chunk.maximum;
    painter.drawControl(QStyle::CE_ProgressBarContents, chunk);
}

void BusyBar::timerEvent(QTimerEvent *event) {
    if (event->timerId() == timer_.timerId())
        update();
    else
        QProgressBar::timerEvent(event);
}

void BusyBar::hideEvent(QHideEvent *event) {
    timer_.stop();
    QProgressBar::hideEvent(event);
}

} // namespace tavro
