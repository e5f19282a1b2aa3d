/*
 * Encodes a computed pixel pattern into an in-memory image file with QImageWriter, and returns a
 * stored one-pixel GIF as bytes.
 */
#include "support/ImageFixtures.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace tavro::test {

QByteArray imageBytes(const char *format, int width, int height, bool progressive) {
    // RGB32 has no alpha channel, so JPEG and PNG start from the same opaque pixels.
    QImage image(width, height, QImage::Format_RGB32);
    // Each channel follows the position, so the image is the same on each run and not one flat
    // colour: pixel (1, 2) gets red 7, green 10 and blue 9.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x ^ y) * 3) & 255));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(90);
    if (progressive)
        writer.setProgressiveScanWrite(true);
    // A missing encoder or a size that cannot be encoded ends the whole test process.
    if (!writer.write(image))
        qFatal("cannot encode %s: %s", format, qPrintable(writer.errorString()));
    return buffer.data();
}

QByteArray gifBytes() {
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                        0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00,
                                        0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                        0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    return QByteArray(reinterpret_cast<const char *>(gif), sizeof gif);
}

} // namespace tavro::test
