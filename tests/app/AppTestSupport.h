#pragma once
// Helpers of the application-shell tests: a rip library on temporary files that needs no drive.
#include "library/RipLibrary.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QColor>
#include <QImage>
#include <QSettings>

#include <functional>
#include <memory>

namespace tavro::test {

inline std::shared_ptr<QSettings> temporaryDefaults(const TempDir &dir) {
    return std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
}

inline std::unique_ptr<RipLibrary> temporaryLibrary(const TempDir &dir) {
    return std::make_unique<RipLibrary>(temporaryDefaults(dir), dir.file(QStringLiteral("data")));
}

// The mean colour of an image's clearly visible pixels (invalid when there are none): what colour a
// drawn symbol shows in, without comparing whole pictures.
inline QColor drawnColor(const QImage &picture) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    double red = 0, green = 0, blue = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 160)
                continue;
            red += pixel.red();
            green += pixel.green();
            blue += pixel.blue();
            ++count;
        }
    if (count == 0)
        return {};
    return QColor(int(red / count + 0.5), int(green / count + 0.5), int(blue / count + 0.5));
}

inline AudioCDRip::Progress progressIn(AudioCDRip::Progress::Phase phase) {
    AudioCDRip::Progress progress;
    progress.phase = phase;
    progress.track = 1;
    progress.index = 0;
    progress.count = 2;
    return progress;
}

} // namespace tavro::test
