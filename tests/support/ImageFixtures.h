#pragma once
// Small image files for cover tests, made with Qt's encoders.
#include <QByteArray>

namespace tavro::test {

// A complete image of the given size; format "JPEG" or "PNG"; progressive JPEG when asked.
QByteArray imageBytes(const char *format, int width, int height, bool progressive = false);
// A valid 1×1 GIF.
QByteArray gifBytes();

} // namespace tavro::test
