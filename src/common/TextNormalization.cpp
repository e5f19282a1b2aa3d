/*
 * Turns names into keys for loose matching. foldForMatching() runs width folding, case folding and
 * diacritic removal in turn; normalizedWords() builds on it, cutting the folded text into clusters
 * and keeping the runs that start with a letter or number.
 */
#include "common/TextNormalization.h"

#include "common/Text.h"

#include <QStringList>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavro::Text {

namespace {

// Full-width and half-width forms to their ordinary forms. Only the <wide> and <narrow>
// compatibility mappings are applied, one step, so other compatibility characters survive.
QString foldWidth(const QString &text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status))
        return text;
    std::vector<char32_t> points = codePoints(text);
    std::vector<char32_t> result;
    result.reserve(points.size());
    bool changed = false;
    for (char32_t c : points) {
        const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapping;
        // Other characters are copied as they are. U+FF21, the full-width "A", has a wide mapping
        // and becomes "A"; "²" has a different decomposition type and stays.
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd->getRawDecomposition(static_cast<UChar32>(c), mapping)) {
            for (int32_t i = 0; i < mapping.length();) {
                const UChar32 m = mapping.char32At(i);
                result.push_back(static_cast<char32_t>(m));
                i += U16_LENGTH(m);
            }
            changed = true;
        } else {
            result.push_back(c);
        }
    }
    return changed ? fromCodePoints(result) : text;
}

// An accent or other diacritic that combines with the character before it.
bool isCombiningDiacritic(char32_t c) {
    const auto point = static_cast<UChar32>(c);
    // Both tests must hold, so non-spacing marks without the Diacritic property survive.
    return u_charType(point) == U_NON_SPACING_MARK && u_hasBinaryProperty(point, UCHAR_DIACRITIC);
}

QString removeDiacritics(const QString &text) {
    std::vector<char32_t> points = codePoints(nfd(text));
    std::erase_if(points, isCombiningDiacritic);
    // Composes again what nfd() took apart and the filter left in place, such as Hangul syllables.
    return nfc(fromCodePoints(points));
}

} // namespace

QString foldForMatching(const QString &text) { return removeDiacritics(foldCase(foldWidth(text))); }

QString normalizedWords(const QString &text) {
    QString source = text;
    // The added spaces keep the word apart from its neighbours: "R&B" ends as "r and b".
    source.replace(QLatin1Char('&'), QStringLiteral(" and "));
    const QStringList clusters = graphemeClusters(foldForMatching(source));
    QStringList words;
    QString word;
    for (const QString &cluster : clusters) {
        const std::vector<char32_t> points = codePoints(cluster);
        // Any other cluster ends the current word, and several in a row add no empty words. An
        // apostrophe cuts too: "Don't" gives "don t".
        if (!points.empty() && isLetterOrNumber(points.front())) {
            word += cluster;
        } else if (!word.isEmpty()) {
            words.append(word);
            word.clear();
        }
    }
    if (!word.isEmpty())
        words.append(word);
    return words.join(QLatin1Char(' '));
}

} // namespace tavro::Text
