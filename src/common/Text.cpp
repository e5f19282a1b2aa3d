/*
 * Wraps ICU for QString: a helper converts its text to ICU's UTF-16 string or to code points, does
 * the work and converts back. Trimming and the character tests see whole code points, so a
 * surrogate pair counts as one character, while the cluster functions cut the original text at
 * ICU's boundaries. Where ICU reports an error, the result falls back to the unchanged text or a
 * plain Qt operation. The one shared state is the collator behind finderCompare, which its mutex
 * guards.
 */
#include "common/Text.h"

#include <QLocale>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>
#include <mutex>

namespace tavro::Text {

// Both string types hold UTF-16, so no transcoding is needed and an index into one is valid in the
// other; graphemeClusters relies on that.
static icu::UnicodeString toIcu(const QString &text) {
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), text.size());
}

static QString fromIcu(const icu::UnicodeString &text) {
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

static QString normalize(const QString &text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *normalizer =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString result = normalizer->normalize(toIcu(text), status);
    return U_FAILURE(status) ? text : fromIcu(result);
}

QString nfc(const QString &text) { return normalize(text, true); }
QString nfd(const QString &text) { return normalize(text, false); }

// The plain comparison comes first, so identical texts cost no normalisation.
bool canonicallyEqual(const QString &a, const QString &b) { return a == b || nfc(a) == nfc(b); }

bool isWhiteSpaceOrNewline(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isWhiteSpace(char32_t c) {
    // White space without the vertical breaks (LF, VT, FF, CR, NEL, LS, PS).
    switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return false;
    default:
        return isWhiteSpaceOrNewline(c);
    }
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Wider than decimal digits: "²" and "½" have a numeric type too and count as numbers.
bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetterOrNumber(char32_t c) { return isAlphabetic(c) || isNumeric(c); }

std::vector<char32_t> codePoints(const QString &text) {
    std::vector<char32_t> result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // The bound check keeps a high surrogate at the very end from reading past the text; it
        // falls to the next branch instead. A valid pair gives one code point and takes two units:
        // D83D DE00 becomes U+1F600.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            result.push_back(QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            result.push_back(0xFFFD);
        } else {
            result.push_back(unit);
        }
    }
    return result;
}

QString fromCodePoints(const std::vector<char32_t> &points) {
    return QString::fromUcs4(points.data(), static_cast<qsizetype>(points.size()));
}

template <typename Pred>
static QString trimWith(const QString &text, Pred isSpace) {
    const auto points = codePoints(text);
    size_t begin = 0, end = points.size();
    while (begin < end && isSpace(points[begin]))
        ++begin;
    while (end > begin && isSpace(points[end - 1]))
        --end;
    // With nothing to cut, the original text goes back without the trip through code points, which
    // would turn lone surrogates into U+FFFD.
    if (begin == 0 && end == points.size())
        return text;
    return fromCodePoints(std::vector<char32_t>(points.begin() + begin, points.begin() + end));
}

QString trimmed(const QString &text) { return trimWith(text, isWhiteSpaceOrNewline); }
QString trimmedWhitespace(const QString &text) { return trimWith(text, isWhiteSpace); }
// Text of white space alone gives a null QString, so callers can test isNull() as well as
// isEmpty().
QString trimmedOrNull(const QString &text) {
    QString result = trimmed(text);
    return result.isEmpty() ? QString() : result;
}

QStringList graphemeClusters(const QString &text) {
    QStringList clusters;
    if (text.isEmpty())
        return clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator, each UTF-16 unit stands as its own cluster.
    if (U_FAILURE(status)) {
        for (QChar c : text)
            clusters << QString(c);
        return clusters;
    }
    icu::UnicodeString source = toIcu(text);
    it->setText(source);
    int32_t start = it->first();
    // The iterator yields boundaries, not pieces: each cluster runs from the previous boundary to
    // the next one. For "e", U+0301, "x" the boundaries are 0, 2 and 3, which gives two clusters
    // of lengths 2 and 1.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        clusters << text.mid(start, end - start);
    return clusters;
}

QString prefixGraphemes(const QString &text, int count) {
    const QStringList clusters = graphemeClusters(text);
    if (clusters.size() <= count)
        return text;
    return clusters.mid(0, count).join(QString());
}

QString foldCase(const QString &text) {
    icu::UnicodeString s = toIcu(text);
    // Folding can change the length ("Straße" becomes "strasse"), so offsets into the original
    // don't carry over. The default option leaves out the special Turkic mappings for dotted and
    // dotless i.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(s);
}

namespace {
struct FinderCollator {
    std::mutex mutex;
    std::unique_ptr<icu::Collator> collator;
    QString localeName;
};

QString finderLocaleName() {
    QString name = QLocale().name();
    // Under the C or POSIX locale a collator has no numeric ordering worth the name; use a real one.
    if (name == QLatin1String("C") || name == QLatin1String("POSIX") || name.isEmpty())
        name = QStringLiteral("en_US");
    return name;
}
} // namespace

int finderCompare(const QString &a, const QString &b) {
    static FinderCollator shared;
    std::lock_guard lock(shared.mutex);
    const QString localeName = finderLocaleName();
    // The locale is looked up on each call and the collator rebuilt only when its name has
    // changed, since creating one costs far more than a comparison.
    if (!shared.collator || shared.localeName != localeName) {
        UErrorCode status = U_ZERO_ERROR;
        shared.collator.reset(icu::Collator::createInstance(icu::Locale(localeName.toUtf8().constData()), status));
        if (U_FAILURE(status) || !shared.collator) {
            // Leaves no half-made collator behind, so the next call tries again.
            shared.collator.reset();
            return QString::compare(a, b, Qt::CaseInsensitive);
        }
        shared.localeName = localeName;
        shared.collator->setStrength(icu::Collator::SECONDARY); // ignore case, keep accents
        status = U_ZERO_ERROR;
        // Digit runs compare by value, which puts "Track 2" before "Track 10".
        shared.collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = shared.collator->compare(toIcu(a), toIcu(b), status);
    if (U_FAILURE(status))
        return QString::compare(a, b, Qt::CaseInsensitive);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

void finderSort(QStringList &items) {
    // Items that compare equal, such as names differing only in case, keep the order they came in.
    std::stable_sort(items.begin(), items.end(), [](const QString &a, const QString &b) { return finderCompare(a, b) < 0; });
}

QString literalMnemonicText(const QString &text) {
    QString literal = text;
    literal.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return literal;
}

} // namespace tavro::Text
