/*
 * Formats with a fixed two decimals through the locale, then trims the text from its end by that
 * locale's own zero digit and decimal point.
 */
#include "model/PlaybackMath.h"

#include <QLocale>

namespace tavro::PlaybackMath {

QString rate(double hertz) {
    QLocale locale; // the current default, so later changes apply
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString number = locale.toString(hertz / 1000.0, 'f', 2);
    const QString point = locale.decimalPoint();
    const qsizetype at = number.lastIndexOf(point);
    if (at >= 0) {
        const QString zero = locale.zeroDigit();
        while (number.endsWith(zero) && number.size() > at + point.size())
            number.chop(zero.size());
        // 48000 starts as "48.00" in an English locale, loses both zeros above and its bare point
        // here, leaving "48".
        if (number.size() == at + point.size())
            number.chop(point.size());
    }
    return number + QStringLiteral(" kHz");
}

} // namespace tavro::PlaybackMath
