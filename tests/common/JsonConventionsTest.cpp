/*
 * Checks how values are written to JSON and read back (dates, file URLs, UUIDs, bytes), the
 * digests, and the reader that walks a JSON array element by element. The array tests share
 * readArray, which records the text of each element it is given; they run each array with and
 * without a direct reader and expect the same result. File URL decoding is compared with what QUrl
 * gives, over a fixed list and a repeatable random one.
 */
#include "common/Digest.h"
#include "common/JsonConventions.h"
#include "common/JsonCursor.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <random>

using namespace tavro;

TEST(JsonConventions, DatesCountFrom2001) {
    // Dates are numbers of seconds since 2001-01-01 00:00 UTC, so ten seconds past it is 10.0.
    EXPECT_EQ(Json::fromDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC)).toDouble(), 10.0);
    // The 250 ms check that fractions of a second survive; a quarter is exact in a double.
    const QDateTime date(QDate(2026, 12, 17), QTime(20, 7, 41, 250), Qt::UTC);
    EXPECT_EQ(*Json::toDate(Json::fromDate(date)), date);
    // A string is refused, even one that looks like a year or a number.
    EXPECT_FALSE(Json::toDate(QJsonValue(QStringLiteral("2026"))));
}

TEST(JsonConventions, FileUrlsRoundTripToCanonicalPaths) {
    const QString path = QString::fromUtf8("/music/Björk & Friends/Album #1 (2)/");
    const QString url = Json::fileUrlString(path);
    // The "ö" becomes its two UTF-8 bytes, %C3%B6, and "#" becomes %23, since a bare one would
    // begin a fragment. "&" stays as it is.
    EXPECT_TRUE(url.startsWith(QStringLiteral("file:///music/Bj%C3%B6rk%20&%20Friends/Album%20%231")));
    // The path comes back without its trailing slash, so a folder has one spelling.
    EXPECT_EQ(*Json::pathFromFileUrl(url), QString::fromUtf8("/music/Björk & Friends/Album #1 (2)"));
    EXPECT_FALSE(Json::pathFromFileUrl(QStringLiteral("https://example.com/x")));
}

TEST(JsonConventions, UuidsAreUpperCaseAndOptionalsReadNullAsAbsent) {
    const QUuid uuid = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(Json::uuidString(uuid), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(*Json::toUuid(Json::uuidString(uuid)), uuid);
    const auto object = QJsonDocument::fromJson(R"({"a":null,"b":"x","c":3,"d":"3"})").object();
    bool ok = false;
    // A null and a missing key both read as absent with ok set to true. ok turns false only for a
    // value that is present with the wrong type, as the string "3" read as an integer below.
    EXPECT_FALSE(Json::optionalString(object, QStringLiteral("a"), &ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(Json::optionalString(object, QStringLiteral("missing"), &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(*Json::optionalString(object, QStringLiteral("b")), QStringLiteral("x"));
    EXPECT_EQ(*Json::optionalInteger(object, QStringLiteral("c")), 3);
    EXPECT_FALSE(Json::optionalInteger(object, QStringLiteral("d"), &ok));
    EXPECT_FALSE(ok);
    // The size is given because the first byte is zero and would end a C string.
    EXPECT_EQ(*Json::toBytes(Json::fromBytes(QByteArray("\x00\xff", 2))), QByteArray("\x00\xff", 2));
}

TEST(Digest, KnownValues) {
    EXPECT_EQ(Digest::sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Digest::hex(Digest::sha1("abc")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // A Digest made without arguments computes SHA-256, and feeding it "a" and "bc" must equal
    // hashing "abc" at once.
    Digest d;
    d.update("a");
    d.update("bc");
    EXPECT_EQ(Digest::hex(d.finish()), Digest::sha256Hex("abc"));
}

// The element reader over arrays whose "records" are objects that begin with "k" or "id": each
// element handed over is read, unless its text says it is "unreadable" or "damaged".
struct ArrayReading {
    // Element texts in the order they were reached, whether the direct reader or the general
    // callback took them.
    QList<QByteArray> handed;
    Json::ArrayElements found;
};

// With `direct`, objects of the one shape {"k":<count>} are read straight from the text, and
// must come out as the general way reads them.
ArrayReading readArray(const QByteArray &json, bool direct = false) {
    ArrayReading reading;
    // Stays empty unless `direct` is set, and then every element goes the general way.
    Json::DirectReader straight;
    if (direct) {
        straight = [&](QByteArrayView text, qsizetype start) {
            Json::Cursor in(text, start);
            QByteArrayView key;
            qint64 value;
            Json::DirectElement element;
            // Each step moves the cursor on, so the order of the chain is the shape itself.
            // {"k":1} at position 1 passes every step and ends at 8; {"k":[1]} stops at count.
            if (in.take('{') && in.plainString(key) && key == "k" && in.take(':') && in.count(value) && in.take('}')) {
                element.end = in.position();
                // Recorded only once the whole shape has matched. An element given up halfway goes
                // to the general callback, which records it, and would otherwise appear twice.
                reading.handed.append(text.sliced(start, element.end - start).toByteArray());
            }
            // An element whose end was never set tells the caller that the direct reader did not
            // take it.
            return element;
        };
    }
    reading.found = Json::forEachArrayElement(
        json, {"k", "id"},
        [&](QByteArrayView element) {
            // Recorded before the verdict, so elements judged unreadable or damaged appear in
            // `handed` too.
            reading.handed.append(element.toByteArray());
            if (element.contains(QByteArrayView("unreadable")))
                return Json::ElementVerdict::unreadable;
            if (element.contains(QByteArrayView("damaged")))
                return Json::ElementVerdict::damaged;
            return Json::ElementVerdict::read;
        },
        straight);
    return reading;
}

// Every well-formed array is read element by element as the whole document holds it: the objects
// that begin with a first key handed over, every other element counted unread without a look.
TEST(JsonConventions, ArrayElementsReadOneByOneAsTheWholeDocument) {
    // Nesting of 5000 levels must cost the element reader neither an error nor its stack.
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    struct Case {
        QByteArray json;
        QList<QByteArray> handed;
        // Counts the elements without a first key at their start together with those the callback
        // judged unreadable. In [1,{"a":1,"k":2},"k",{"k":"unreadable"}] that makes four: the
        // number, the object beginning with "a", the string and the last object.
        qsizetype unreadable;
    };
    const std::vector<Case> cases = {
        {"[]", {}, 0},
        {" \n\t[ ]\r\n", {}, 0},
        {R"([{"k":1}])", {R"({"k":1})"}, 0},
        {R"([{"k":[1,{"b":"]},["}]},"x,y",null,true,-2.5e3,[[]],{},{"id" : "v"}])",
         {R"({"k":[1,{"b":"]},["}]})", R"({"id" : "v"})"}, 6},
        {R"( [ {"k":"quote \" and ] and \\"}, {"k":"\\\"]"} , { "k" : {"k":1} } ] )",
         {R"({"k":"quote \" and ] and \\"})", R"({"k":"\\\"]"})", R"({ "k" : {"k":1} })"}, 0},
        {"\xef\xbb\xbf[{\"k\":1},2]", {R"({"k":1})"}, 1},
        {R"([1,{"a":1,"k":2},"k",{"k":"unreadable"}])", {R"({"k":"unreadable"})"}, 4},
        {R"([{"k":-0.5e+3,"id":[true,false,null,"\u00e9\ud83c\udfb5\/"]}])",
         {R"({"k":-0.5e+3,"id":[true,false,null,"\u00e9\ud83c\udfb5\/"]})"}, 0},
        {"[{\"k\":" + deep + "},1]", {"{\"k\":" + deep + "}"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json.left(80).toStdString());
        QJsonParseError error;
        // The byte order mark is cut off for Qt's parser only; readArray gets it and has to skip
        // it itself.
        const QJsonDocument whole = QJsonDocument::fromJson(c.json.startsWith("\xef") ? c.json.mid(3) : c.json, &error);
        // Leaves out the deeply nested case, which goes past the nesting that Qt's parser accepts.
        if (c.json.size() < 1000) {
            ASSERT_EQ(error.error, QJsonParseError::NoError);
            ASSERT_TRUE(whole.isArray());
        }
        for (const bool direct : {false, true}) {
            const ArrayReading reading = readArray(c.json, direct);
            EXPECT_TRUE(reading.found.isArray);
            EXPECT_EQ(reading.handed, c.handed);
            EXPECT_EQ(reading.found.unreadable, c.unreadable);
            EXPECT_EQ(reading.found.damagedBytes, 0);
            EXPECT_FALSE(reading.found.cutShort);
        }
    }
}

// Damage costs the elements it touches: reading goes on at the next object that begins with a
// first key. Where elements cannot be told apart the loss is counted in bytes, or the text is cut
// short; text that only Qt's parser would take (control characters in strings, a key twice) is
// damage too.
TEST(JsonConventions, ArrayElementsSurviveTheirNeighbours) {
    struct Case {
        const char *name;
        QByteArray json;
        QList<QByteArray> handed;
        qsizetype unreadable;
        // Bytes lost between elements that could be read, usually including the comma after the
        // damage. {"k":"a<tab>b"} is 11 bytes and its comma makes 12. An element that parses but
        // is judged damaged counts without the comma: {"k":"damaged"} gives 15.
        qint64 damagedBytes;
        // Set when the text ends inside the array. The element left open at the end is not added
        // to damagedBytes: in [{"k":1},{"k":[3 the count stays 0.
        bool cutShort;
    };
    // A "]" between elements is taken as the end of the array, and what follows it is damage up to
    // the next record. In [{"k":1}],{"k":2}] only the comma counts, 1 byte. In
    // [{"k":[{"k":1}],"k":2},{"k":3}] the outer object fails for its repeated key, the inner
    // record is still handed over, and the loss is the 6 bytes before it plus the 8 after its "]",
    // 14 in all.
    const std::vector<Case> cases = {
        {"a tab inside a string", "[{\"k\":\"a\tb\"},{\"k\":2}]", {R"({"k":2})"}, 0, 12, false},
        {"zeros inside strings", QByteArray("[{\"k\":\"a\0\0b\"},{\"k\":2}]", 22), {R"({"k":2})"}, 0, 13, false},
        {"a key twice", R"([{"k":1,"k":2},{"k":3}])", {R"({"k":3})"}, 0, 14, false},
        {"a key twice, once escaped", R"([{"k":1,"\u006b":2},{"k":3}])", {R"({"k":3})"}, 0, 19, false},
        {"a key twice in an inner object", R"([{"k":[{"a":1,"a":2}]}])", {}, 0, 22, false},
        {"an element judged damaged", R"([{"k":"damaged"},{"k":1}])", {R"({"k":"damaged"})", R"({"k":1})"}, 0, 15, false},
        {"an unclosed string", R"([{"k":"a},{"k":2},{"k":3}])", {R"({"k":2})", R"({"k":3})"}, 0, 9, false},
        {"an unclosed bracket", R"([{"k":[1,2},{"k":3}])", {R"({"k":3})"}, 0, 11, false},
        {"a bad escape", R"([{"k":"\x"},{"k":3}])", {R"({"k":3})"}, 0, 11, false},
        {"numbers JSON does not have", R"([{"k":01},{"k":1.},{"k":+1},{"k":.5},{"k":3}])", {R"({"k":3})"}, 0, 36, false},
        {"a literal misspelt", R"([{"k":tru},{"k":3}])", {R"({"k":3})"}, 0, 10, false},
        {"a record cut off, the rest following", R"([{"k":1},{"k":[1,{"id":"ab{"k":3}])",
         {R"({"k":1})", R"({"k":3})"}, 0, 17, false},
        {"two objects without a comma", R"([{"k":1}{"k":2}])", {R"({"k":1})", R"({"k":2})"}, 0, 1, false},
        {"an empty place", R"([{"k":1},,{"k":2}])", {R"({"k":1})", R"({"k":2})"}, 0, 1, false},
        {"a closing bracket too early", R"([{"k":1}],{"k":2}])", {R"({"k":1})", R"({"k":2})"}, 0, 1, false},
        {"cut inside an element", R"([{"k":1},{"k":[3)", {R"({"k":1})"}, 0, 0, true},
        {"cut inside a string", R"([{"k":1},{"k":"ab)", {R"({"k":1})"}, 0, 0, true},
        {"cut after a comma", R"([{"k":1},)", {R"({"k":1})"}, 0, 0, true},
        {"cut after an element", R"([{"k":1})", {R"({"k":1})"}, 0, 0, true},
        {"cut after the opening bracket", "[", {}, 0, 0, true},
        {"a NUL after the closing bracket", QByteArray("[{\"k\":1}]\0", 10), {R"({"k":1})"}, 0, 1, false},
        {"an empty array and more bytes", R"([] [{"k":1}])", {R"({"k":1})"}, 0, 1, false},
        {"an empty array and another array", "[][1]", {}, 0, 3, false},
        {"zeros to the end", QByteArray("[{\"k\":1},{\"k\":\"a\0\0\0", 19), {R"({"k":1})"}, 0, 10, false},
        {"cut inside objects that begin as records", R"([{"k":1},{"k":{"k":[{"k":)", {R"({"k":1})"}, 0, 11, true},
        {"records inside one that is cut off", R"([{"k":2},{"id":[{"k":1},{"k":3},{"k":)",
         {R"({"k":2})", R"({"k":1})", R"({"k":3})"}, 0, 7, true},
        {"a key twice around records", R"([{"k":[{"k":1}],"k":2},{"k":3}])",
         {R"({"k":1})", R"({"k":3})"}, 0, 14, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool direct : {false, true}) {
            const ArrayReading reading = readArray(c.json, direct);
            EXPECT_TRUE(reading.found.isArray);
            // One lost byte or a cut is enough: no case here may pass as clean, even where every
            // record was recovered.
            EXPECT_FALSE(reading.found.clean());
            EXPECT_EQ(reading.handed, c.handed);
            EXPECT_EQ(reading.found.unreadable, c.unreadable);
            EXPECT_EQ(reading.found.damagedBytes, c.damagedBytes);
            EXPECT_EQ(reading.found.cutShort, c.cutShort);
        }
    }
    // Only an array at the very start counts. One inside a string or behind a stray "x" is not
    // searched for, and nothing is handed over.
    for (const char *text : {"", "{}", "1", "\"[1]\"", "x[1]"}) {
        SCOPED_TRACE(text);
        const ArrayReading reading = readArray(QByteArray(text));
        EXPECT_FALSE(reading.found.isArray);
        EXPECT_TRUE(reading.handed.isEmpty());
    }
}

// A file URL's path as QUrl gives it, the way the history read it before it decoded plain URLs
// itself.
static std::optional<QString> pathAsQUrlGivesIt(const QByteArray &text) {
    // Strict mode makes a malformed escape such as "%2x" an invalid URL; the tolerant mode would
    // repair it and give a path.
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    // Resolves "." and "..", merges double slashes and drops a trailing one: /a/../b becomes /b,
    // and /a//b becomes /a/b.
    return QDir::cleanPath(path);
}

// Plain file URLs are decoded without QUrl; whatever the text, the path is the one QUrl gives.
TEST(JsonConventions, FileUrlsDecodeToThePathQUrlGives) {
    QList<QByteArray> urls = {
        "file:///", "file:///a", "file:///a/", "file:///a//b", "file:////a", "file://host/a", "FILE:///a",
        "file:///a/./b", "file:///a/../b", "file:///a/..", "file:///a/.", "file:///.../b", "file:///a%2Fb",
        "file:///a%2e%2E/b", "file:///a%25b", "file:///a%20b", "file:///a%00b", "file:///a%1Fb", "file:///a%7Fb",
        "file:///a%7fb", "file:///a%C3%A9", "file:///a%c3%a9", "file:///a%C3", "file:///a%FFb", "file:///a%ED%A0%80",
        "file:///a%EF%BF%BE", "file:///a%EF%BB%BFb", "file:///a%F0%9F%8E%B5", "file:///a%F4%90%80%80", "file:///a%C0%80",
        "file:///a%2", "file:///a%2x", "file:///a%", "file:///a b", "file:///a?b", "file:///a#b", "file:///a[b]",
        "file:///a\\b", "file:///a\"b", "file:///a:b@c;d=e&f$g,h+i*j(k)l'm!n~o_p.q-r", "file:///%41%5C%5B",
        "file:///a/%2e/b", "file:///a/%2E%2E", "file:///\xc3\xa9", "file:", "file://", "http:///a",
        "file:///Music/Artist%20-%20Album%20%232%20%5BDisc%201%5D",
    };
    // And random ones from the characters that matter.
    const QList<QByteArray> parts = {"/",   "a",   ".",   "..",  "%2F", "%2e", "%20", "%25", "%C3", "%A9", "%E2",
                                     "%80", "%FF", "%00", "%7F", "%41", "%5B", " ",   "?",   "#",   "%",   "~",
                                     ":",   "@",   "!",   "'",   "é",   "[",   "\\",  "%ef", "%bf", "%be", "//"};
    // A fixed seed and plain remainders give the same URLs on every run and with every standard
    // library, so a failure can be repeated.
    std::mt19937 random(1971);
    for (int n = 0; n < 20000; ++n) {
        // Every seventh URL has two slashes only, so that the first part can land where the host
        // belongs.
        QByteArray url = n % 7 == 0 ? "file://" : "file:///";
        // From none to seven parts. Neighbours combine: "%C3" followed by "%A9" is a whole
        // character, while either alone is broken UTF-8.
        const int count = int(random() % 8);
        for (int k = 0; k < count; ++k)
            url += parts[qsizetype(random() % parts.size())];
        urls.append(url);
    }
    for (const QByteArray &url : urls) {
        SCOPED_TRACE(url.toStdString());
        const auto expected = pathAsQUrlGivesIt(url);
        const auto fromBytes = Json::pathFromFileUrl(QByteArrayView(url));
        // Fatal, so that the first URL that differs ends the test, and the path below is read only
        // when there is one.
        ASSERT_EQ(fromBytes.has_value(), expected.has_value());
        if (expected) {
            // Exactly, not by canonical equivalence: the path names the folder.
            ASSERT_EQ(fromBytes->toStdU16String(), expected->toStdU16String());
        }
        // The overload for text must accept and refuse the same URLs as the one for bytes.
        const auto fromText = Json::pathFromFileUrl(QString::fromUtf8(url));
        ASSERT_EQ(fromText.has_value(), expected.has_value());
    }
}
