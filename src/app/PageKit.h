#pragma once
// Small pieces shared by the window's pages: plain-text labels, styles and named symbol images
// (tagged through Symbols, so tests can read which symbol a label shows).
#include "library/RipLibrary.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

namespace tavro::pages {

// A label showing outside text verbatim (never as rich text).
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// Dims a widget's text like the platform's secondary style; `orange` for warnings.
void setSecondary(QWidget *widget);
void setOrange(QWidget *widget);
// A small icon label for a named symbol image, at `size` pixels.
QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent = nullptr);
// A label with a symbol image and a plain text, in one row. The text label is named "text".
QWidget *symbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);
// Calls `slot` on `receiver` whenever any observed property of the library changes.
void onAnyChange(RipLibrary &library, QObject *receiver, const char *slot);

} // namespace tavro::pages
