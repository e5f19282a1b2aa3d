#pragma once
// Text colours that stay readable on whatever palette the desktop gives: secondary text, warning
// and success colours, and the placeholders of text fields.
#include <QColor>
#include <QPalette>

namespace tavro::TextColours {

// Contrast ratio of two colours as the web accessibility guidelines define it (1 to 21).
double contrast(const QColor &a, const QColor &b);
// The colour's hue, darkened on a light palette or lightened on a dark one until text in it reads
// at 4.5:1 at least on every background text is drawn on (window, fields and lists, the activity
// bar's alternate base).
QColor readable(const QColor &colour, const QPalette &palette);
// The quieter colour of secondary text (numbers, durations, captions, detail lines): the
// palette's placeholder grey as drawn on the window, made readable.
QColor secondary(const QPalette &palette);
// The placeholder of a disabled field: between the disabled text and the disabled field, so that
// a hint never looks stronger than the disabled values beside it.
QColor disabledPlaceholder(const QPalette &palette);
// Gives the palette those placeholder colours: readable secondary grey while enabled, fainter
// than the values while disabled.
void setPlaceholderColours(QPalette &palette);

} // namespace tavro::TextColours
