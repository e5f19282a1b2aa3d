/*
 * Checks the text helpers on fixed strings: list sorting, ampersand escaping, comparison of
 * composed and decomposed text, trimming, and splitting into graphemes and code points. The
 * sorting table runs once for each listed locale, with LocaleScope changing the process-wide
 * default and putting it back afterwards.
 */
#include "common/Text.h"

#include <QKeySequence>
#include <QLocale>

#include <gtest/gtest.h>

using namespace tavro;

namespace {
struct LocaleScope {
    // Members are initialised before the constructor body runs, so this holds the old default
    // locale by the time setDefault replaces it.
    QLocale saved;
    explicit LocaleScope(const QString &name) { QLocale::setDefault(QLocale(name)); }
    ~LocaleScope() { QLocale::setDefault(saved); }
};
} // namespace

class FinderOrder : public ::testing::TestWithParam<const char *> {};

TEST_P(FinderOrder, CaseInsensitiveWithNumbersByValue) {
    LocaleScope scope(QString::fromLatin1(GetParam()));
    // Plain character order would put "10" before "2" and "Disc 10" before "disc 9". Digits must
    // compare as whole numbers and case must not matter, with the same result in every locale of
    // the suite.
    QStringList names{QStringLiteral("Disc 10"), QStringLiteral("Audio CD 1"), QStringLiteral("disc 9"),
                      QStringLiteral("Audio CD"), QStringLiteral("10 Audio Track.aiff"), QStringLiteral("2 Audio Track.aiff")};
    Text::finderSort(names);
    EXPECT_EQ(names, (QStringList{QStringLiteral("2 Audio Track.aiff"), QStringLiteral("10 Audio Track.aiff"),
                                  QStringLiteral("Audio CD"), QStringLiteral("Audio CD 1"), QStringLiteral("disc 9"),
                                  QStringLiteral("Disc 10")}));
}

INSTANTIATE_TEST_SUITE_P(Locales, FinderOrder, ::testing::Values("C", "en_US", "de_DE"));

TEST(Text, LiteralMnemonicTextShowsEveryAmpersandAndMakesNoShortcut) {
    // Each ampersand is doubled on its own, even one already next to another, so "&&" becomes four
    // and is displayed as two.
    const struct {
        const char *text;
        const char *literal;
    } cases[] = {
        {"Search by Artist & Album…", "Search by Artist && Album…"},
        {"Simon & Garfunkel & Friends", "Simon && Garfunkel && Friends"},
        {"&Open", "&&Open"},
        {"Tom && Jerry", "Tom &&&& Jerry"},
        {"trailing &", "trailing &&"},
        {"no marker", "no marker"},
        {"", ""},
    };
    for (const auto &c : cases) {
        const QString literal = Text::literalMnemonicText(QString::fromUtf8(c.text));
        EXPECT_EQ(literal, QString::fromUtf8(c.literal)) << c.text;
        EXPECT_TRUE(QKeySequence::mnemonic(literal).isEmpty()) << c.text;
    }
}

TEST(FinderOrder, SortIsStableForEqualKeys) {
    // "A" precedes "a" but "b" precedes "B", so a tie-break by case in either direction would get
    // one pair wrong. Only keeping the input order passes.
    QStringList names{QStringLiteral("b"), QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("B")};
    Text::finderSort(names);
    EXPECT_EQ(names, (QStringList{QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("B")}));
}

TEST(Text, CanonicalEquivalence) {
    const QString composed = QString::fromUtf8("Beyonc\u00e9");
    const QString decomposed = QString::fromUtf8("Beyonce\u0301");
    // QString compares code units, and these differ in length: 7 against 8.
    EXPECT_NE(composed, decomposed);
    EXPECT_TRUE(Text::canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(Text::canonicallyEqual(composed, QStringLiteral("Beyonce")));
}

TEST(Text, TrimmingSets) {
    const QString text = QString::fromUtf8("\n\u00a0 Title\t\u2028\n");
    EXPECT_EQ(Text::trimmed(text), QStringLiteral("Title"));
    // The ideographic space goes, but a newline is not in this set. It stops the trimming at the
    // end, so the space before it stays as well.
    EXPECT_EQ(Text::trimmedWhitespace(QString::fromUtf8(" \u3000Title \n")), QStringLiteral("Title \n"));
    // The result must be null, not merely empty, which QString tells apart.
    EXPECT_TRUE(Text::trimmedOrNull(QStringLiteral(" \n ")).isNull());
}

TEST(Text, GraphemesAndProperties) {
    // Seven UTF-16 units form three graphemes: "e" with its combining accent, "a", and two
    // regional indicators that make one flag.
    const QString text = QString::fromUtf8("e\u0301a\U0001F1E9\U0001F1EA");
    EXPECT_EQ(Text::graphemeClusters(text).size(), 3);
    EXPECT_EQ(Text::prefixGraphemes(text, 1), QString::fromUtf8("e\u0301"));
    EXPECT_TRUE(Text::isAlphabetic(U'\u00e9'));
    EXPECT_TRUE(Text::isNumeric(U'\u2460')); // circled digit one
    EXPECT_FALSE(Text::isLetterOrNumber(U'-'));
    EXPECT_EQ(Text::foldCase(QString::fromUtf8("Stra\u00dfe")), QStringLiteral("strasse"));
    // The emoji takes two UTF-16 units but is one code point, so the count is 2 and not 3.
    EXPECT_EQ(Text::codePoints(QString::fromUtf8("a\U0001F600")).size(), 2u);
}
