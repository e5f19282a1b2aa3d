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
// elements when it is valid, and never clean when it is not.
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
        EXPECT_EQ(Json::forEachArrayElement(json, [&](const QJsonValue &element) { elements.append(element); }).clean(),
                  valid);
        if (valid) {
            EXPECT_EQ(elements, whole.array());
        }
    }
}

// A fault costs the elements it touches; the others are read, and the fault is counted.
TEST(JsonConventions, ArrayElementsSurviveTheirNeighbours) {
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    struct Case {
        const char *name;
        QByteArray json;
        QList<int> elements;
        qsizetype unreadable;
    };
    const std::vector<Case> cases = {
        {"bytes that are not UTF-8 in a string", "[1,\"a\xff\xfe\",2,3]", {1, 2, 3}, 1},
        {"an element nested 5,000 deep", "[1," + deep + ",2,{\"a\":" + deep + "},3]", {1, 2, 3}, 2},
        {"a malformed element", "[1,{\"a\":},2,tru,3]", {1, 2, 3}, 2},
        {"a stray closer inside an element", "[1,{\"a\":1}},2]", {1, 2}, 1},
        {"an empty place", "[1,,2,]", {1, 2}, 2},
        {"cut inside an element", "[1,2,{\"a\":[3", {1, 2}, 1},
        {"cut inside a string", "[1,2,\"ab", {1, 2}, 1},
        {"cut after a comma", "[1,2,", {1, 2}, 1},
        {"cut after the opening bracket", "[", {}, 1},
        {"a NUL after the closing bracket", QByteArray("[1,2]\0", 6), {1, 2}, 1},
        {"an empty array and more bytes", "[] [1,2]", {}, 1},
        {"an empty array and another array", "[][1]", {}, 1},
        {"an array and another array", "[1][2]", {1}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<int> elements;
        const Json::ArrayElements found =
            Json::forEachArrayElement(c.json, [&](const QJsonValue &element) { elements.append(element.toInt()); });
        EXPECT_TRUE(found.isArray);
        EXPECT_FALSE(found.clean());
        EXPECT_EQ(elements, c.elements);
        EXPECT_EQ(found.unreadable, c.unreadable);
    }
    for (const char *text : {"", "{}", "1", "\"[1]\"", "x[1]"}) {
        SCOPED_TRACE(text);
        int calls = 0;
        const Json::ArrayElements found = Json::forEachArrayElement(QByteArray(text), [&](const QJsonValue &) { ++calls; });
        EXPECT_FALSE(found.isArray);
        EXPECT_EQ(calls, 0);
    }
}
