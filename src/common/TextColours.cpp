/*
 * Works out text colours from the palette by measuring contrast against the backgrounds text is
 * drawn on. readable() first flattens transparency, then moves the lightness in small steps until
 * the worst background passes; secondary() applies it to the palette's placeholder colour.
 * setPlaceholderColours() writes the results into the palette. No state is kept between calls.
 */
#include "common/TextColours.h"

#include <algorithm>
#include <cmath>

namespace tavro::TextColours {

namespace {

double luminance(const QColor &colour) {
    const auto channel = [](double value) {
        // Undoes the sRGB encoding, which is linear near black and a power curve above, because
        // luminance must be summed from linear light.
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// A colour with transparency as it shows over an opaque background.
QColor over(const QColor &colour, const QColor &background) {
    const double alpha = colour.alphaF();
    const auto mix = [alpha](double front, double back) { return front * alpha + back * (1 - alpha); };
    return QColor::fromRgbF(float(mix(colour.redF(), background.redF())), float(mix(colour.greenF(), background.greenF())),
                            float(mix(colour.blueF(), background.blueF())));
}

} // namespace

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21, and equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable(const QColor &colour, const QPalette &palette) {
    const QColor backgrounds[] = {palette.color(QPalette::Active, QPalette::Window),
                                  palette.color(QPalette::Active, QPalette::Base),
                                  palette.color(QPalette::Active, QPalette::AlternateBase)};
    constexpr double wanted = 4.6; // a little above 4.5, for rounding to 8-bit channels
    const auto worst = [&backgrounds](const QColor &candidate) {
        double lowest = 21;
        for (const QColor &background : backgrounds)
            lowest = std::min(lowest, contrast(candidate, background));
        return lowest;
    };
    // About here black and white stand out equally well: 0.23 / 0.05 = 4.6 against black and 1.05
    // / 0.23 ≈ 4.57 against white. The window background alone sets the direction.
    const bool darken = luminance(backgrounds[0]) > 0.18;
    const QColor opaque = over(colour, backgrounds[0]);
    const float hue = opaque.hslHueF(), saturation = opaque.hslSaturationF();
    float lightness = opaque.lightnessF();
    QColor candidate = opaque;
    // Stops at black or white at the latest, so the loop ends even when the backgrounds differ too
    // much for one colour to pass on them all.
    while (worst(candidate) < wanted && lightness > 0.0f && lightness < 1.0f) {
        lightness = std::clamp(lightness + (darken ? -0.01f : 0.01f), 0.0f, 1.0f);
        candidate = QColor::fromHslF(hue, saturation, lightness);
    }
    return candidate.toRgb();
}

QColor secondary(const QPalette &palette) {
    return readable(palette.color(QPalette::Active, QPalette::PlaceholderText), palette);
}

QColor disabledPlaceholder(const QPalette &palette) {
    const QColor text = palette.color(QPalette::Disabled, QPalette::Text);
    const QColor field = palette.color(QPalette::Disabled, QPalette::Base);
    // Two fifths of the way from the disabled values towards the field.
    constexpr double towardsField = 0.4;
    // Black text on a white field gives 0 + (1 - 0) * 0.4 = 0.4 per channel, a dark grey.
    const auto mix = [](double from, double to) { return from + (to - from) * towardsField; };
    const QColor opaque = over(text, field);
    return QColor::fromRgbF(float(mix(opaque.redF(), field.redF())), float(mix(opaque.greenF(), field.greenF())),
                            float(mix(opaque.blueF(), field.blueF())));
}

void setPlaceholderColours(QPalette &palette) {
    // Worked out before the writes below, because secondary() reads the Active placeholder colour
    // that they replace.
    const QColor enabled = secondary(palette);
    const QColor disabled = disabledPlaceholder(palette);
    palette.setColor(QPalette::Active, QPalette::PlaceholderText, enabled);
    palette.setColor(QPalette::Inactive, QPalette::PlaceholderText, enabled);
    palette.setColor(QPalette::Disabled, QPalette::PlaceholderText, disabled);
}

} // namespace tavro::TextColours
