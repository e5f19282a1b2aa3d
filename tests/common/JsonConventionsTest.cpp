#include "common/Digest.h"
#include "common/JsonConventions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tavro;

TEST(JsonConventions, DatesCountFrom2001) {
    EXPECT_EQ(Json::fromDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC)).toDouble(), 10.0);
    const QDateTime date(QDate(2026, 12, 17), QTime(20, 7, 41, 250), Qt::UTC);
    EXPECT_EQ(*Json::toDate(Json::fromDate(date)), date);
    EXPECT_FALSE(Json::toDate(QJsonValue(QStringLiteral("2026"))));
}

TEST(JsonConventions, FileUrlsRoundTripToCanonicalPaths) {
    const QString path = QString::fromUtf8("/music/Björk & Friends/Album #1 (2)/");
    const QString url = Json::fileUrlString(path);
    EXPECT_TRUE(url.startsWith(QStringLiteral("file:///music/Bj%C3%B6rk%20&%20Friends/Album%20%231")));
    EXPECT_EQ(*Json::pathFromFileUrl(url), QString::fromUtf8("/music/Björk & Friends/Album #1 (2)"));
    EXPECT_FALSE(Json::pathFromFileUrl(QStringLiteral("https://example.com/x")));
}

TEST(JsonConventions, UuidsAreUpperCaseAndOptionalsReadNullAsAbsent) {
    const QUuid uuid = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(Json::uuidString(uuid), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(*Json::toUuid(Json::uuidString(uuid)), uuid);
    const auto object = QJsonDocument::fromJson(R"({"a":null,"b":"x","c":3,"d":"3"})").object();
    bool ok = false;
    EXPECT_FALSE(Json::optionalString(object, QStringLiteral("a"), &ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(Json::optionalString(object, QStringLiteral("missing"), &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(*Json::optionalString(object, QStringLiteral("b")), QStringLiteral("x"));
    EXPECT_EQ(*Json::optionalInteger(object, QStringLiteral("c")), 3);
    EXPECT_FALSE(Json::optionalInteger(object, QStringLiteral("d"), &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(*Json::toBytes(Json::fromBytes(QByteArray("\x00\xff", 2))), QByteArray("\x00\xff", 2));
}

TEST(Digest, KnownValues) {
    EXPECT_EQ(Digest::sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Digest::hex(Digest::sha1("abc")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    Digest d;
    d.update("a");
    d.update("bc");
    EXPECT_EQ(Digest::hex(d.finish()), Digest::sha256Hex("abc"));
}

// Element by element, a top-level array reads exactly as the whole document does: the same
// elements when it is valid, a refusal when it is not.
TEST(JsonConventions, ArrayElementsReadOneByOneAsTheWholeDocument) {
    const char *texts[] = {
        "[]",
        " \n\t[ ]\r\n",
        "[1]",
        R"([{"a":[1,{"b":"]},["}]},"x,y",null,true,-2.5e3,[[]],{}])",
        R"( [ "quote \" and ] and \\", "\\\"]" , {"k" : "v"} ] )",
        "\xef\xbb\xbf[1,2]",
        "",
        "   ",
        "{}",
        "\"text\"",
        "1",
        "[1,]",
        "[,1]",
        "[1 2]",
        "[1,,2]",
        "[1] x",
        "[1][2]",
        "[1",
        "[\"open]",
        "[{\"a\":1]",
        "[{\"a\":1}}]",
        "[[1,2]",
        "[tru]",
        "[1}2]",
        "[1}]",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const QByteArray json(text);
        QJsonParseError error;
        const QJsonDocument whole = QJsonDocument::fromJson(json, &error);
        const bool valid = error.error == QJsonParseError::NoError && whole.isArray();
        QJsonArray elements;
        EXPECT_EQ(Json::forEachArrayElement(json, [&](const QJsonValue &element) { elements.append(element); }), valid);
        if (valid)
            EXPECT_EQ(elements, whole.array());
    }
}
