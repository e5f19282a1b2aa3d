#pragma once
// Unicode text helpers (ICU-backed).
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace tavro::Text {

// NFC form; equal NFC forms mean canonically equivalent texts.
QString nfc(const QString &text);
QString nfd(const QString &text);
// Canonical-equivalence equality: precomposed and decomposed forms compare equal.
bool canonicallyEqual(const QString &a, const QString &b);

// Trims the white-space-and-newline class (Unicode White_Space) from both ends.
QString trimmed(const QString &text);
// Trims white space only (Unicode White_Space minus line and paragraph breaks) from both ends.
QString trimmedWhitespace(const QString &text);
// Trimmed text, or an empty optional-like null QString when nothing is left.
QString trimmedOrNull(const QString &text);

bool isWhiteSpaceOrNewline(char32_t c);
bool isWhiteSpace(char32_t c); // without the newline characters
bool isAlphabetic(char32_t c);
// True when the code point has a Numeric_Type other than None.
bool isNumeric(char32_t c);
// Letters (Alphabetic) or numbers (Numeric_Type) — the "alphanumeric" class used by normalisation.
bool isLetterOrNumber(char32_t c);
// The value of a hexadecimal digit (either case); -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Code points of a text (UTF-16 decoded; lone surrogates become U+FFFD).
std::vector<char32_t> codePoints(const QString &text);
QString fromCodePoints(const std::vector<char32_t> &codePoints);

// Extended grapheme clusters, in order.
QStringList graphemeClusters(const QString &text);
// The first `count` grapheme clusters.
QString prefixGraphemes(const QString &text, int count);

// Full Unicode case folding.
QString foldCase(const QString &text);
// The file manager's order: case-insensitive, digit runs compared by value, in the user's
// locale (a real locale when the process runs under C or POSIX). Returns <0, 0, >0.
int finderCompare(const QString &a, const QString &b);
// Stable sort by finderCompare of key(item).
template <typename T, typename Key>
void finderSort(std::vector<T> &items, Key key) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T &a, const T &b) { return finderCompare(key(a), key(b)) < 0; });
}
void finderSort(QStringList &items);

// A text for a control that reads "&" as the mark of its keyboard shortcut (buttons, menus, menu
// commands, check boxes): every "&" doubled, so the text shows as it is and makes no shortcut.
QString literalMnemonicText(const QString &text);

} // namespace tavro::Text
