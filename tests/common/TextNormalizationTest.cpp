#include "common/TextNormalization.h"

#include <gtest/gtest.h>

using namespace tavro;

namespace {
struct Case {
    const char *input;
    const char *expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.input; }
} // namespace

class NormalizedWords : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizedWords, Table) {
    const Case c = GetParam();
    EXPECT_EQ(Text::normalizedWords(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizedWords,
    ::testing::Values(
        // ampersand, case and punctuation
        Case{"Rivers & Stones", "rivers and stones"}, Case{"RIVERS AND STONES", "rivers and stones"},
        Case{"Rivers and Stones!", "rivers and stones"}, Case{"Rock&Roll", "rock and roll"},
        Case{"ROCK_AND_ROLL", "rock and roll"}, Case{"audio_cd", "audio cd"}, Case{"Audio CD", "audio cd"},
        Case{"  a -- b\t\n c  ", "a b c"}, Case{"Don't Stop", "don t stop"}, Case{"Vol. 2", "vol 2"},
        // diacritics, in composed and decomposed form
        Case{"Caf\u00e9", "cafe"}, Case{"Cafe\u0301", "cafe"}, Case{"Bj\u00f6rk Gu\u00f0mundsd\u00f3ttir", "bjork gu\u00f0mundsdottir"},
        Case{"\u0130stanbul", "istanbul"}, Case{"Stra\u00dfe", "strasse"},
        // width: full-width and half-width forms become ordinary ones
        Case{"\uff21\uff22\uff23\u3000\uff11\uff12\uff13", "abc 123"}, Case{"\uff76\uff80\uff76\uff85", "\u30ab\u30bf\u30ab\u30ca"},
        // no compatibility folding beyond width
        Case{"x\u00b2", "x\u00b2"}, Case{"\u2460", "\u2460"}, Case{"\u0132", "\u0133"},
        // letters of other scripts stay words; the voiced-sound mark is a diacritic
        Case{"\u6771\u4eac \u30e9\u30d6\u30b9\u30c8\u30fc\u30ea\u30fc", "\u6771\u4eac \u30e9\u30d5\u30b9\u30c8\u30fc\u30ea\u30fc"},
        Case{"\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22", "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22"},
        // nothing but separators
        Case{"?!\u2026 -- ", ""}, Case{"", ""}, Case{"\U0001F3B5", ""}));

TEST(FoldForMatching, KeepsSeparatorsAndIsComposed) {
    EXPECT_EQ(Text::foldForMatching(QString::fromUtf8("\uff32\uff4f\uff43\uff4b \uff06 Caf\u00e9!")),
              QString::fromUtf8("rock & cafe!"));
    // A mark that is not a diacritic stays, and the result is in composed form.
    EXPECT_EQ(Text::foldForMatching(QString::fromUtf8("\ud55c\uad6d")), QString::fromUtf8("\ud55c\uad6d"));
}
