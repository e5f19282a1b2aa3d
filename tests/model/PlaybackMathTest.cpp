/*
 * Checks that sample rates in hertz become kHz labels with at most two decimals and the default
 * locale's decimal sign.
 */
#include "model/PlaybackMath.h"

#include <QLocale>

#include <gtest/gtest.h>

using namespace tavro;

TEST(PlaybackMath, RateLabelFollowsTheLocale) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    // Trailing zeros are dropped: 44104.9 Hz is 44.1049 kHz, rounds to 44.10 and shows as 44.1.
    // Thousands get no separator.
    const std::pair<double, const char *> cases[] = {
        {44100, "44.1 kHz"}, {48000, "48 kHz"}, {88200, "88.2 kHz"}, {44100.5, "44.1 kHz"},
        {22050, "22.05 kHz"}, {1234567, "1234.57 kHz"}, {8000, "8 kHz"}, {44104.9, "44.1 kHz"},
    };
    for (const auto &[rate, label] : cases)
        EXPECT_EQ(PlaybackMath::rate(rate), QString::fromUtf8(label)) << rate;
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(PlaybackMath::rate(44100), QStringLiteral("44,1 kHz"));
    EXPECT_EQ(PlaybackMath::rate(1234567), QStringLiteral("1234,57 kHz"));
    EXPECT_EQ(PlaybackMath::rate(48000), QStringLiteral("48 kHz"));
    QLocale::setDefault(saved);
}
