#pragma once
// Small pieces shared by the window's pages: plain-text labels, styles and named symbol images
// (tagged through Symbols, so tests can read which symbol a label shows).
#include "library/RipLibrary.h"

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

class QAbstractItemView;
class QMessageBox;
class QToolButton;

namespace tavro::pages {

// The warning and success colours, dark or light enough to read on the application's palette.
QColor orange();
QColor green();

// A label showing outside text verbatim (never as rich text).
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// The same on one line that may be narrower than its text: it asks for no width of its own and
// draws the text cut with "…" (text() stays whole).
QLabel *elidedLabel(const QString &text, QWidget *parent = nullptr);
// A picker whose shown text, when the picker is narrower than it, is cut with "…"; its list and,
// then, its tooltip show the whole text.
class ElidedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidedComboBox(QWidget *parent = nullptr);
    // The current text as drawn.
    QString shownText() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect textArea() const;
};

// Colours a widget's text like the platform's secondary style, orange for warnings, green for a
// success mark. Given a symbol-and-text label, both its text and its symbol image take the colour.
// The style's name is kept in the property "style" (of the text label too).
void setSecondary(QWidget *widget);
void setOrange(QWidget *widget);
void setGreen(QWidget *widget);
// Placeholders of the widget's fields: readable grey while enabled, fainter than the values while
// disabled, so that a hint never passes for data.
void setPlaceholderColours(QWidget *widget);
// A small icon label for a named symbol image, at `size` pixels.
QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent = nullptr);
// A label with a symbol image and a plain text, in one row. The text label is named "text".
QWidget *symbolTextLabel(const QString &symbol, const QString &text, QWidget *parent = nullptr);
// The borderless "×" button that dismisses a message shown in the window.
QToolButton *dismissButton(QWidget *parent);
// Widens an alert so that its window title and texts fit on one line each: a message box sizes
// itself by its texts alone, and window managers then shorten the title in the middle.
void fitToTitle(QMessageBox &box);
// Gives a list of plain rows a clearly visible focus ring on its current row, shown while the
// focus came from the keyboard (Tab, a shortcut, the arrow keys) and not after a click.
void showKeyboardFocus(QAbstractItemView *view);
// Calls `slot` on `receiver` whenever any observed property of the library changes.
void onAnyChange(RipLibrary &library, QObject *receiver, const char *slot);

} // namespace tavro::pages
