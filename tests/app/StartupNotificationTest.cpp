/*
 * Table-driven checks of the static helpers that treat a launcher's startup ID as plain bytes:
 * whether it is acceptable, which time it carries, how the remove message is worded and how that
 * message is cut into pieces. Every test walks its own table and shares no state with the others.
 */
#include "app/StartupNotification.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tavro;

TEST(StartupNotification, OnlyPrintableAsciiWithoutSpacesIsAnId) {
    struct Case {
        QByteArray id;
        bool valid;
    };
    // 200 and 201 bytes sit on either side of the length limit. The NUL case passes its length
    // explicitly, since a QByteArray made from the bare literal would end at the NUL and hold just
    // "a", a valid ID.
    const std::vector<Case> cases = {
        {"launcher/org.tavro.CDRipper/4711-0-host_TIME12345", true},
        {"a\"b\\c~!", true},
        {QByteArray(200, 'x'), true},
        {QByteArray(201, 'x'), false},
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {QByteArray("a\0b", 3), false},
        {"a\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case &test : cases)
        EXPECT_EQ(StartupNotification::isValidId(test.id), test.valid) << test.id.toStdString();
}

TEST(StartupNotification, TheLaunchersTimeComesFromTheId) {
    struct Case {
        QByteArray id;
        std::uint32_t time;
    };
    // The last _TIME counts and its digits are read up to the first other character. 0 means no
    // usable time, also for 4294967296, which is one above the 32-bit maximum and must not wrap.
    const std::vector<Case> cases = {
        {"test-1_TIME12345", 12345},
        {"launcher/app/4711-0-host_TIME4294967295", 4294967295u},
        {"a_TIME1_TIME2", 2},
        {"a_TIME77-more", 77},
        {"no-time", 0},
        {"a_TIME", 0},
        {"a_TIMEabc", 0},
        {"a_TIME4294967296", 0}, // no X timestamp
        {"a_TIME99999999999999999999999", 0},
    };
    for (const Case &test : cases)
        EXPECT_EQ(StartupNotification::timestamp(test.id), test.time) << test.id.toStdString();
}

TEST(StartupNotification, TheRemoveMessageEscapesTheId) {
    struct Case {
        QByteArray id;
        QByteArray message;
    };
    const std::vector<Case> cases = {
        {"test-1_TIME12345", "remove: ID=test-1_TIME12345"},
        {"a\"b", "remove: ID=a\\\"b"},
        {"a\\b", "remove: ID=a\\\\b"},
        {"a b", "remove: ID=a\\ b"},
    };
    for (const Case &test : cases)
        EXPECT_EQ(StartupNotification::removeMessage(test.id), test.message);
}

// The pieces of 20 bytes hold the message and its terminating NUL, the last one padded with NULs.
TEST(StartupNotification, AMessageGoesInPiecesOfTwentyBytes) {
    struct Case {
        QByteArray message;
        std::size_t pieces;
    };
    // The count is size / 20 + 1. The last message has 60 bytes, which fill three pieces exactly,
    // so a fourth carries the NUL.
    const std::vector<Case> cases = {
        {"", 1},
        {"remove: ID=a", 1},
        {QByteArray(19, 'm'), 1},
        {QByteArray(20, 'm'), 2}, // the NUL alone in the second
        {QByteArray(39, 'm'), 2},
        {QByteArray(40, 'm'), 3},
        {"remove: ID=launcher/org.tavro.CDRipper/4711-0-host_TIME12345", 4},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message.toStdString());
        const auto pieces = StartupNotification::chunks(test.message);
        ASSERT_EQ(pieces.size(), test.pieces);
        QByteArray joined;
        for (const auto &piece : pieces)
            joined.append(piece.data(), qsizetype(piece.size()));
        QByteArray expected = test.message;
        // Padding covers the rest of the last piece: one NUL for 19 bytes, twenty for 20.
        expected.append(qsizetype(test.pieces * 20) - test.message.size(), '\0');
        EXPECT_EQ(joined, expected);
    }
}
