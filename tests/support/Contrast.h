#pragma once
#include <QColor>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tavro::test {

// Contrast ratio of two colours as the web accessibility guidelines define it (1 to 21).
inline double contrastRatio(const QColor &a, const QColor &b) {
    const auto luminance = [](const QColor &colour) {
        const auto channel = [](double value) {
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop palette, its placeholder grey made as Qt makes it (the text at half strength).
inline QPalette darkDesktopPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 48));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::AlternateBase, QColor(55, 55, 58));
    palette.setColor(QPalette::Text, QColor(230, 230, 230));
    palette.setColor(QPalette::Button, QColor(55, 55, 58));
    palette.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    palette.setColor(QPalette::PlaceholderText, QColor(230, 230, 230, 128));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(125, 125, 125));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(125, 125, 125));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(40, 40, 42));
    return palette;
}

// The colour covering most of an image: the background a widget was drawn on.
inline QColor mostCommonColour(const QImage &picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    QRgb common = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (++counts[pixel] > counts.value(common))
                common = pixel;
        }
    return QColor(common);
}

// The highest contrast any pixel of the image reaches against `background`: for drawn text, that of
// its solid strokes.
inline double strongestContrast(const QImage &picture, const QColor &background) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    double strongest = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            strongest = std::max(strongest, contrastRatio(QColor(image.pixel(x, y)), background));
    return strongest;
}

// The part of a shown top-level widget that `child` covers, as drawn, less `inset` pixels on each
// side (a field's frame).
inline QImage drawnArea(QWidget &window, const QWidget *child, int inset = 0) {
    const QRect area = child->rect().adjusted(inset, inset, -inset, -inset);
    return window.grab(area.translated(child->mapTo(&window, QPoint(0, 0)))).toImage();
}

// Runs `body` on the application's light default palette, then on the dark one; the default
// palette comes back afterwards.
inline void onLightAndDark(const std::function<void()> &body) {
    const QPalette light = QGuiApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark palette" : "light palette");
        if (dark)
            QGuiApplication::setPalette(darkDesktopPalette());
        body();
    }
    QGuiApplication::setPalette(light);
}

// How readable text drawn in `area` of a shown top-level `window` is, from its pixels: the
// strongest contrast against the area's background.
inline double textContrast(const QImage &area) { return strongestContrast(area, mostCommonColour(area)); }

} // namespace tavro::test
