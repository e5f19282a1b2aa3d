#pragma once
// The window's named symbol images ("opticaldisc", "checkmark.circle", ...). Each is the desktop
// theme's icon when the theme has one; otherwise, and whenever the symbol must be drawn in a given
// colour, it is the application's own drawing (bundled SVG, painted in the text colour of the
// palette or in the colour asked for). Widgets showing one also carry its name in the dynamic
// property "symbol", so that what a label shows can be checked without comparing pixels.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QWidget;

namespace tavro::Symbols {

// The theme icon standing for a symbol name, else the bundled one.
QIcon icon(const QString &symbol);
// The bundled drawing of the symbol in one colour (dimmed when disabled).
QIcon tinted(const QString &symbol, const QColor &color);
// The bundled drawing in the palette's text colours, whatever the theme holds.
QIcon bundled(const QString &symbol);
// Every symbol the application bundles.
QStringList bundledSymbols();
// The application's own icon (the drawing the application folder and its menu entry carry).
QIcon applicationIcon();
// Records the symbol a widget shows.
void tag(QWidget *widget, const QString &symbol);
QString symbolOf(const QWidget *widget);

} // namespace tavro::Symbols
