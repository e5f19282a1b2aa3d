#pragma once
// Loose text matching: album and artist names that differ only in case, accents, character width,
// "&" against "and", punctuation or spacing come out the same.
#include <QString>

namespace tavro::Text {

// Removes case, diacritic and width differences, locale-independently: full case folding,
// combining diacritical marks dropped after canonical decomposition, and full-width and
// half-width forms mapped to their ordinary forms. Only the width mappings are taken from the
// compatibility data, so ligatures, superscripts and circled digits stay as they are. NFC result.
QString foldForMatching(const QString &text);

// The matching key of a name: every "&" becomes " and ", the text is folded as above, cut into
// runs of characters (grapheme clusters) whose first code point is alphabetic or has a numeric
// type, and the runs are joined with single spaces. "Rivers & Stones!" gives "rivers and stones";
// text made only of punctuation gives "".
QString normalizedWords(const QString &text);

} // namespace tavro::Text
