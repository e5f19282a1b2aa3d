#pragma once
#include <QString>

namespace tavro::PlaybackMath {

// A sample rate as a kilohertz label in the current default locale (QLocale()): no grouping, at
// most two fraction digits, trailing zeros dropped, then " kHz". 44100 gives "44.1 kHz" or
// "44,1 kHz".
QString rate(double hertz);

} // namespace tavro::PlaybackMath
