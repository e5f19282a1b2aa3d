#pragma once
// The window's named symbol images ("opticaldisc", "checkmark.circle", ...) as icons of the desktop
// theme. Widgets showing one also carry its name in the dynamic property "symbol", so that what a
// label shows can be checked without comparing pixels.
#include <QIcon>
#include <QString>

class QWidget;

namespace tavro::Symbols {

// The theme icon standing for a symbol name; a generic icon when the theme has none.
QIcon icon(const QString &symbol);
// Records the symbol a widget shows.
void tag(QWidget *widget, const QString &symbol);
QString symbolOf(const QWidget *widget);

} // namespace tavro::Symbols
