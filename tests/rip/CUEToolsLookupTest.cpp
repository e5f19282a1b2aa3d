// The CUETools layout from ".TOC.plist", the reply parser and the database lookup.
#include "rip/CUEToolsVerification.h"

#include "common/HttpClient.h"
#include "common/Services.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

using namespace tavro;
using namespace tavro::CUEToolsVerification;
using namespace tavro::test;

namespace {

// The fields hold XML fragments instead of numbers, so a case can put a string, a real or an
// integer where another type belongs. Tracks built from two values keep the false data flag.
struct TocTrack {
    QString point = QStringLiteral("<integer>1</integer>");
    QString start = QStringLiteral("<integer>150</integer>");
    QString data = QStringLiteral("<false/>");
};

QString integer(qint64 value) { return QStringLiteral("<integer>%1</integer>").arg(value); }

// A ".TOC.plist" as XML text. Each session: lead-out and tracks (number, start, data flag).
QByteArray tocPlist(const std::vector<std::pair<QString, std::vector<TocTrack>>> &sessions) {
    QString xml = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>Format 0x02 TOC Data</key><data>AAAA</data><key>Sessions</key><array>");
    for (const auto &[leadout, tracks] : sessions) {
        xml += QStringLiteral("<dict><key>First Track</key><integer>1</integer><key>Leadout Block</key>") + leadout
               + QStringLiteral("<key>Session Number</key><integer>1</integer><key>Track Array</key><array>");
        // The three-argument arg() fills the places in one pass, so a percent sign inside a
        // fragment is not taken for a place. The data flag directly follows its key, and the
        // "missing data flag" case removes exactly that text.
        for (const TocTrack &track : tracks)
            xml += QStringLiteral("<dict><key>Data</key>%1<key>Point</key>%2<key>Pre-Emphasis Enabled</key><false/>"
                                  "<key>Session Number</key><integer>1</integer><key>Start Block</key>%3</dict>")
                       .arg(track.data, track.point, track.start);
        xml += QStringLiteral("</array></dict>");
    }
    xml += QStringLiteral("</array></dict></plist>\n");
    return xml.toUtf8();
}

// One session of audio tracks numbered in the given order with the given starts.
QByteArray audioToc(qint64 leadout, const std::vector<std::pair<qint64, qint64>> &numberAndStart) {
    std::vector<TocTrack> tracks;
    for (auto [number, start] : numberAndStart)
        tracks.push_back({integer(number), integer(start), QStringLiteral("<false/>")});
    return tocPlist({{integer(leadout), tracks}});
}

// Rewrites the XML as a binary property list through libplist, so the same content can be read in
// both encodings. The buffer belongs to the caller: it is copied into the QByteArray first and
// released with free(), while the tree needs plist_free().
QByteArray toBinary(const QByteArray &xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    QByteArray bytes(bin, qsizetype(length));
    free(bin);
    plist_free(root);
    return bytes;
}

// Starts and lead-out, each less 150: the blocks 150, 21150 and 42150 give 0, 21000 and 42000, and
// the lead-out 63150 gives the last number, 63000.
const QString threeTrackToc = QStringLiteral("0:21000:42000:63000");

} // namespace

TEST(CUEToolsLayout, BuildsTocAndTrackFrames) {
    const auto layout = Layout::fromTOC(audioToc(63150, {{1, 150}, {2, 21150}, {3, 42150}}));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->toc, threeTrackToc);
    // A track reaches to the next start, the last one to the lead-out, at 588 frames a block. Here
    // each distance is 21,000 blocks.
    EXPECT_EQ(layout->trackFrames, (std::vector<qint64>{21000 * 588, 21000 * 588, 21000 * 588}));

    // Listing order does not matter; binary property lists read the same.
    EXPECT_EQ(Layout::fromTOC(audioToc(63150, {{2, 21150}, {1, 150}, {3, 42150}})), layout);
    EXPECT_EQ(Layout::fromTOC(toBinary(audioToc(63150, {{1, 150}, {2, 21150}, {3, 42150}}))), layout);

    // 450,000 is the highest lead-out accepted; the next test refuses 450,001. The start 182
    // becomes 32, and the blocks before it are not counted in the track's length.
    const auto single = Layout::fromTOC(audioToc(450000, {{1, 182}}));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->toc, QStringLiteral("32:449850"));
    EXPECT_EQ(single->trackFrames, (std::vector<qint64>{(450000 - 182) * 588}));

    std::vector<std::pair<qint64, qint64>> many;
    for (qint64 k = 1; k <= 99; ++k)
        many.push_back({k, 150 + 1000 * (k - 1)});
    // 99 tracks are the most a layout can have. The last starts at 98,150 and the lead-out is
    // 99,150, hence the ending 98000:99000.
    const auto full = Layout::fromTOC(audioToc(150 + 99'000, many));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->trackFrames.size(), 99u);
    EXPECT_TRUE(full->toc.startsWith(QStringLiteral("0:1000:2000:")));
    EXPECT_TRUE(full->toc.endsWith(QStringLiteral(":98000:99000")));
}

TEST(CUEToolsLayout, UnsupportedDiscsGiveNoLayout) {
    std::vector<std::pair<qint64, qint64>> hundred;
    // The lead-out used with these 100 tracks is 100,150, well below the limit, so the number of
    // tracks is the sole reason for refusal.
    for (qint64 k = 1; k <= 100; ++k)
        hundred.push_back({k, 150 + 1000 * (k - 1)});
    const std::vector<TocTrack> ok{{integer(1), integer(150)}, {integer(2), integer(20000)}};
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // Each case departs from a usable disc in one respect. The second session goes on with number
    // 3, so its tracks would be numbered correctly if sessions were joined. A lead-out equal to
    // the last start would leave that track empty.
    const std::vector<Case> cases{
        {"numbers 1, 2, 4", audioToc(63150, {{1, 150}, {2, 21150}, {4, 42150}})},
        {"duplicate number", audioToc(63150, {{1, 150}, {1, 21150}})},
        {"no tracks", audioToc(63150, {})},
        {"100 tracks", audioToc(150 + 100'000, hundred)},
        {"lead-out 450,001", audioToc(450001, {{1, 150}})},
        {"first start 149", audioToc(63150, {{1, 149}, {2, 21150}})},
        {"equal starts", audioToc(63150, {{1, 150}, {2, 150}})},
        {"lead-out at the last start", audioToc(21150, {{1, 150}, {2, 21150}})},
        {"negative lead-out", audioToc(-5, {{1, 150}})},
        {"data track", tocPlist({{integer(63150), {{integer(1), integer(150)}, {integer(2), integer(20000), QStringLiteral("<true/>")}}}})},
        {"two sessions", tocPlist({{integer(30000), ok}, {integer(63150), {{integer(3), integer(40000)}}}})},
        {"no sessions", tocPlist({})},
        {"start as text", tocPlist({{integer(63150), {{integer(1), QStringLiteral("<string>150</string>")}}}})},
        {"data flag as integer", tocPlist({{integer(63150), {{integer(1), integer(150), integer(0)}}}})},
        {"lead-out as real", tocPlist({{QStringLiteral("<real>63150</real>"), ok}})},
        {"missing data flag", QString::fromUtf8(audioToc(63150, {{1, 150}})).remove(QStringLiteral("<key>Data</key><false/>")).toUtf8()},
        {"missing sessions", QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>")},
        {"not a property list", QByteArray("Sessions: none")},
        {"empty", QByteArray()},
        {"truncated", audioToc(63150, {{1, 150}}).left(200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Unreadable bytes give an empty optional just like a well-formed but unsupported disc; an
        // exception here would fail the test.
        EXPECT_FALSE(Layout::fromTOC(c.bytes).has_value());
    }
}

TEST(CUEToolsReply, ParsesEntriesOfTheExpectedLayout) {
    // An entry is dropped when its toc, stride, checksum or confidence is unusable, but bad track
    // checksums only cost it those. "+4444444" and "0x444444" are eight characters long, so
    // checking the length alone would let them through. The first entry mixes letter case and
    // separates its pieces by a line break and spaces.
    const QByteArray reply = R"(<?xml version="1.0" encoding="utf-8"?>
<ctdb xmlns="http://db.cuetools.net/ns/mmd-1.0#" xmlns:ext="http://db.cuetools.net/ns/ext-1.0#">
  <entry confidence="12" crc32="0A1b2C3d" id="1" npar="8" stride="5880" toc="0:21000:42000:63000"
         trackcrcs="00000001 00000002
                    ffffffff" />
  <entry confidence="3" crc32="deadbeef" stride="5880" toc="0:21000:42000:63000" trackcrcs="00000001 00000002" />
  <entry confidence="4" crc32="deadbee0" stride="5880" toc="0:21000:42000:63000" trackcrcs="00000001 00000002 00000003 00000004" />
  <entry confidence="5" crc32="deadbee1" stride="5880" toc="0:21000:42000:63000" trackcrcs="00000001 000000002 00000003" />
  <entry confidence="6" crc32="deadbee2" stride="5880" toc="0:21000:42000:63000" trackcrcs="00000001 0000000g 00000003" />
  <entry confidence="7" crc32="00000000" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="1" crc32="11111111" stride="5880" toc="0:21000:42000:63001" />
  <entry confidence="1" crc32="22222222" toc="0:21000:42000:63000" />
  <entry confidence="1" crc32="33333333" stride="588" toc="0:21000:42000:63000" />
  <entry confidence="1" crc32="4444444" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="1" crc32="+4444444" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="1" crc32="0x444444" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="1" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="0" crc32="55555555" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="-2" crc32="55555555" stride="5880" toc="0:21000:42000:63000" />
  <entry confidence="2.5" crc32="55555555" stride="5880" toc="0:21000:42000:63000" />
  <entry crc32="66666666" stride="5880" toc="0:21000:42000:63000" />
  <entry />
  <metadata><entry confidence="9" crc32="77777777" stride="5880" toc="0:21000:42000:63000">text</entry></metadata>
</ctdb>)";
    // The order is that of the reply. A disc checksum of zero is a value like others and does not
    // mean a missing one.
    const std::vector<Reference> expected{
        {0x0a1b2c3d, 12, std::vector<quint32>{1, 2, 0xffffffff}},
        {0xdeadbeef, 3, std::nullopt},  // one checksum too few
        {0xdeadbee0, 4, std::nullopt},  // one too many
        {0xdeadbee1, 5, std::nullopt},  // a nine-character piece
        {0xdeadbee2, 6, std::nullopt},  // a piece that is not hexadecimal
        {0x00000000, 7, std::nullopt},  // no track checksums at all
        {0x77777777, 9, std::nullopt},  // entries count at any depth
    };
    EXPECT_EQ(parse(reply, threeTrackToc), expected);
}

TEST(CUEToolsReply, RefusesMalformedRepliesAndRepliesWithoutCtdb) {
    // The fourth reply is well-formed and holds an entry that would otherwise be usable, so it is
    // refused only for lacking a "ctdb" element. The others are not well-formed XML.
    const std::vector<QByteArray> replies{
        "",
        "<ctdb><entry></ctdb>",
        "<ctdb>",
        "<?xml version=\"1.0\"?><other><entry confidence=\"1\" crc32=\"00000001\" stride=\"5880\" toc=\"0:21000:42000:63000\"/></other>",
        "not xml at all",
        "<ctdb/><ctdb/>", // two roots
    };
    for (const QByteArray &reply : replies) {
        SCOPED_TRACE(reply.toStdString());
        try {
            parse(reply, threeTrackToc);
            ADD_FAILURE() << "accepted";
        } catch (const URLError &error) {
            EXPECT_EQ(error.kind(), URLError::Kind::cannotParseResponse);
        }
    }
    // A "ctdb" element anywhere makes the reply valid, even without entries.
    EXPECT_TRUE(parse("<reply><x><ctdb/></x></reply>", threeTrackToc).empty());
}

TEST(CUEToolsReply, NeverReadsExternalEntities) {
    TempDir dir;
    // The file holds exactly the toc the parser expects. If the entity were replaced by its
    // content, the entry would match and the list would not be empty, so reading the file shows up
    // as a failure.
    const QString secret = dir.write(QStringLiteral("secret.txt"), "0:21000:42000:63000");
    const QByteArray reply = "<?xml version=\"1.0\"?><!DOCTYPE ctdb [<!ENTITY toc SYSTEM \"file://"
                             + secret.toUtf8()
                             + "\">]><ctdb><entry confidence=\"1\" crc32=\"00000001\" stride=\"5880\" toc=\"&toc;\"/></ctdb>";
    try {
        // Two results are accepted: the entry is dropped because its toc does not match, or the
        // whole reply is refused.
        EXPECT_TRUE(parse(reply, threeTrackToc).empty());
    } catch (const URLError &error) {
        EXPECT_EQ(error.kind(), URLError::Kind::cannotParseResponse);
    }
}

namespace {

// Just under the 2,000,000-byte reply cap.
constexpr qsizetype nearCap = 1'999'900;

// An entry of the three-track layout with `extra` more attributes.
QByteArray entryWith(int extra) {
    // Four attributes are fixed, so 28 extra ones make 32 and 29 make 33. The numbering keeps the
    // names distinct, since XML forbids repeating an attribute, and the entry stays usable for
    // threeTrackToc.
    QByteArray entry = R"(<entry confidence="2" crc32="abcdef01" stride="5880" toc="0:21000:42000:63000")";
    for (int i = 0; i < extra; ++i)
        entry += " x" + QByteArray::number(i) + "=\"\"";
    return entry + "/>";
}

// `levels` nested elements around `inner`, inside "ctdb".
QByteArray nested(int levels, const QByteArray &inner) {
    // "ctdb" is a level too: with levels at 32 the inner text sits inside 33 open elements, which
    // is refused, and with 31 inside 32, which is accepted.
    return "<ctdb>" + QByteArray("<m>").repeated(levels) + inner + QByteArray("</m>").repeated(levels) + "</ctdb>";
}

// Parses and returns the references, or none when the reply is refused, with the time taken.
std::pair<std::optional<std::vector<Reference>>, std::chrono::nanoseconds> timedParse(const QByteArray &reply) {
    const auto start = continuousNow();
    std::optional<std::vector<Reference>> references;
    // A refused reply leaves the optional empty, which callers can tell from an accepted reply
    // without entries. Errors of other types are not caught and fail the test.
    try {
        references = parse(reply, threeTrackToc);
    } catch (const URLError &error) {
        EXPECT_EQ(error.kind(), URLError::Kind::cannotParseResponse);
    }
    return {references, continuousNow() - start};
}

} // namespace

// The XML reader's work grows with the square of one element's attributes (and of the default
// attributes a document type declares); a reply under the cap made of one such element took over a
// minute. Replies outside the database's shape are refused before the reader sees them.
TEST(CUEToolsReply, RepliesOutsideTheDatabasesShapeAreRefusedQuickly) {
    // Names in base 36 stay short, so more attributes fit below the cap. They are distinct, which
    // leaves their number as the only thing unusual about the element.
    QByteArray oneElement = "<ctdb><entry";
    for (int i = 0; oneElement.size() < nearCap; ++i)
        oneElement += " a" + QByteArray::number(i, 36) + "=\"\"";
    oneElement += "/></ctdb>";
    // The entry itself has just four attributes here. The mass is in the declaration, so a bound
    // on the attributes written in each element would not notice it.
    QByteArray declared = "<!DOCTYPE ctdb [<!ATTLIST entry";
    for (int i = 0; declared.size() < nearCap; ++i)
        declared += " a" + QByteArray::number(i, 36) + " CDATA \"\"";
    declared += ">]><ctdb>" + entryWith(0) + "</ctdb>";
    const struct {
        const char *name;
        QByteArray reply;
    } cases[] = {
        {"one element with every attribute that fits", oneElement},
        {"default attributes declared for every entry", declared},
        {"an entry with 33 attributes", "<ctdb>" + entryWith(29) + "</ctdb>"},
        {"33 namespaces on the root", [] {
             // Namespace declarations are counted like other attributes, so 33 of them on one
             // element exceed the bound of 32 without a single ordinary attribute.
             QByteArray root = "<ctdb";
             for (int i = 0; i < 33; ++i)
                 root += " xmlns:n" + QByteArray::number(i) + "=\"urn:n\"";
             return root + "/>";
         }()},
        {"elements nested 33 deep", nested(32, entryWith(0))},
        {"not UTF-8", "<ctdb>\xff</ctdb>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the cases honest: each fits the size that a lookup accepts, so its shape and not
        // its length must be the reason for refusal.
        ASSERT_LE(c.reply.size(), 2'000'000);
        const auto [references, took] = timedParse(c.reply);
        EXPECT_FALSE(references.has_value());
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST(CUEToolsReply, RepliesWithinTheBoundsParseQuicklyAtTheSizeCap) {
    // entryWith() writes no track checksums, hence the empty optional.
    const Reference expected{0xabcdef01, 2, std::nullopt};
    // The bounds themselves: 32 attributes, 32 levels; comments, CDATA and quoted values may hold
    // anything.
    const std::vector<QByteArray> atTheBounds{
        "<ctdb>" + entryWith(28) + "</ctdb>",
        nested(31, entryWith(0)),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- <x a=1 b=2> --><ctdb><![CDATA[<<<]]>"
        + entryWith(0) + "<?pi a=b?><note text='&lt;a=b>c=d'>a=b</note></ctdb>",
        "\xEF\xBB\xBF<ctdb>" + entryWith(0) + "</ctdb>", // a byte order mark
    };
    for (const QByteArray &reply : atTheBounds) {
        SCOPED_TRACE(reply.left(200).toStdString());
        const auto [references, took] = timedParse(reply);
        ASSERT_TRUE(references.has_value());
        // Exactly one entry must be found. The unquoted attributes in the comment, the angle
        // brackets in the CDATA section and the equals signs in text must neither count towards
        // the bounds nor cause a refusal.
        EXPECT_EQ(*references, std::vector<Reference>{expected});
    }

    // The costliest shapes within the bounds, filled up to the cap: entries of 32 attributes, and
    // 32 levels of 32 namespaces each over elements whose name and attributes use the outermost.
    QByteArray wide = "<ctdb>";
    // One such entry takes about 270 bytes, so stopping 2,000 bytes early leaves room for the last
    // one and the closing tag.
    while (wide.size() < nearCap - 2000)
        wide += entryWith(28);
    wide += "</ctdb>";
    QByteArray scoped = "<ctdb";
    QByteArray closing = "</ctdb>";
    // Level 0 is "ctdb" itself and the other 31 are "m" elements. Closing tags are put in front of
    // the earlier ones, because the innermost element must be closed first.
    for (int level = 0; level < 32; ++level) {
        if (level > 0) {
            scoped += "<m";
            closing.prepend("</m>");
        }
        // The numbers run on from level to level, n0 to n1023, so no declaration hides an outer
        // one and 1,024 prefixes are in force at the innermost level.
        for (int i = 0; i < 32; ++i)
            scoped += " xmlns:n" + QByteArray::number(level * 32 + i) + "=\"urn:" + QByteArray::number(level * 32 + i) + '"';
        scoped += '>';
    }
    // n0 is declared on "ctdb", so it is the prefix farthest from the place where these elements
    // use it, once for the name and 32 times for the attributes.
    QByteArray element = "<n0:e";
    for (int i = 0; i < 32; ++i)
        element += " n0:a" + QByteArray::number(i) + "=\"\"";
    element += "/>";
    // Subtracting both the closing tags and one element means that the last element added still
    // leaves room for the closing tags, and the finished text stays below nearCap.
    while (scoped.size() < nearCap - closing.size() - element.size())
        scoped += element;
    scoped += closing;
    for (const QByteArray *reply : {&wide, &scoped}) {
        ASSERT_LE(reply->size(), 2'000'000);
        const auto [references, took] = timedParse(*reply);
        ASSERT_TRUE(references.has_value());
        // The second reply is valid because of its root but holds no entry, so it gives an empty
        // list. The pointer comparison tells the two replies apart.
        EXPECT_EQ(references->size(), reply == &wide ? size_t(wide.count("<entry")) : 0u);
        // About 0.2 s for the namespaces and 0.06 s for the entries in an optimised build.
        EXPECT_LT(took, std::chrono::seconds(5)) << reply->left(20).toStdString();
    }
}

namespace {

// Points the lookup at a loopback server for one test.
struct LookupServer {
    LoopbackHttpServer server;
    // The server is a member and so already exists when the body runs, which is what makes its
    // port available for the host. The services are shared by the whole process, so two of these
    // must not be alive at once.
    LookupServer() {
        Services services;
        services.cueToolsScheme = QStringLiteral("http");
        services.cueToolsHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        services.productPage = QStringLiteral("https://example.test/ripper");
        Services::setCurrent(services);
    }
    // Puts back default services, also when an assertion ends the test early, so later tests do
    // not ask a server that is gone.
    ~LookupServer() { Services::setCurrent(Services()); }
};

Layout threeTracks() { return Layout{threeTrackToc, {21000 * 588, 21000 * 588, 21000 * 588}}; }

// Returns the kind of the URLError the lookup ends with. A lookup that succeeds is recorded as a
// failure and gives unknown, which none of the callers expects, so the caller's comparison fails
// as well.
URLError::Kind lookupFailure(const Layout &layout) {
    try {
        syncWait(entries(layout, {}));
        ADD_FAILURE() << "lookup succeeded";
    } catch (const URLError &error) {
        return error.kind();
    }
    return URLError::Kind::unknown;
}

const QByteArray oneEntry =
    R"(<ctdb><entry confidence="2" crc32="abcdef01" stride="5880" toc="0:21000:42000:63000" trackcrcs="00000001 00000002 00000003"/></ctdb>)";

} // namespace

TEST(CUEToolsLookup, SendsTheQueryAndReadsTheReply) {
    LookupServer lookup;
    lookup.server.enqueue(LoopbackHttpServer::Reply::text(oneEntry));
    const auto references = syncWait(entries(threeTracks(), {}));
    EXPECT_EQ(references, (std::vector<Reference>{{0xabcdef01, 2, std::vector<quint32>{1, 2, 3}}}));

    // Asserts rather than expects, since front() on an empty list would be undefined. It also
    // shows that one lookup sends one request.
    ASSERT_EQ(lookup.server.requestCount(), 1);
    const auto &request = lookup.server.requests().front();
    EXPECT_EQ(request.method, "GET");
    // The colons of the toc go out as they are, not percent-encoded.
    EXPECT_EQ(request.target, "/lookup2.php?version=3&ctdb=1&fuzzy=0&metadata=none&toc=0:21000:42000:63000");
    // The address in brackets is the productPage set by LookupServer.
    EXPECT_EQ(request.header("User-Agent"), QByteArray("Tavro-CD-Ripper (https://example.test/ripper)"));
}

TEST(CUEToolsLookup, JudgesTheReplyStatusAndSize) {
    // Every request gets the reply of its step, even one the network layer sends again.
    LookupServer lookup;
    // 404: the database knows nothing of this layout.
    lookup.server.setFallback(LoopbackHttpServer::Reply::text("no such toc", 404));
    EXPECT_TRUE(syncWait(entries(threeTracks(), {})).empty());

    // The body is a usable reply each time, so the status alone must cause the error. 204 is
    // refused although it is a success code, and 404 is the one failure above that means an empty
    // list.
    for (int status : {500, 503, 204, 403}) {
        SCOPED_TRACE(status);
        lookup.server.setFallback(LoopbackHttpServer::Reply::text(oneEntry, status));
        EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::badServerResponse);
    }

    // Exactly 2,000,000 bytes are read; one more is refused, announced or not.
    QByteArray largest = oneEntry + QByteArray(2'000'000 - oneEntry.size(), ' ');
    lookup.server.setFallback(LoopbackHttpServer::Reply::text(largest));
    EXPECT_EQ(syncWait(entries(threeTracks(), {})).size(), 1u);
    lookup.server.setFallback(LoopbackHttpServer::Reply::text(largest + ' '));
    EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::badServerResponse);
    LoopbackHttpServer::Reply unannounced = LoopbackHttpServer::Reply::text(largest + ' ');
    // Without an announced length the limit can only be noticed by counting the bytes as they
    // arrive.
    unannounced.contentLength = -1;
    lookup.server.setFallback(unannounced);
    EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::badServerResponse);

    // These replies pass the checks of status and size, so the error comes from the parser and has
    // a different kind. The second is cut off by nothing but lacks the "ctdb" element.
    lookup.server.setFallback(LoopbackHttpServer::Reply::text("<ctdb><entry"));
    EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::cannotParseResponse);
    lookup.server.setFallback(LoopbackHttpServer::Reply::text("<html>busy</html>"));
    EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::cannotParseResponse);
}

TEST(CUEToolsLookup, AsksWithATwelveSecondTimeOutAndAReplyLimit) {
    struct Recorder : HttpClient {
        std::vector<HttpRequest> seen;
        // Keeps a copy of the request and answers 404 without any network, which the lookup turns
        // into an empty list, so no body is needed.
        Task<HttpResponse> send(HttpRequest request, CancellationToken) override {
            seen.push_back(request);
            HttpResponse response;
            response.status = 404;
            co_return response;
        }
    };
    auto recorder = std::make_shared<Recorder>();
    HttpClient::setShared(recorder);
    EXPECT_TRUE(syncWait(entries(threeTracks(), {})).empty());
    // The real client is put back before the assertions, because a failing ASSERT returns at once
    // and would leave the recorder in place for later tests. The recorder stays alive through the
    // local pointer.
    HttpClient::setShared(nullptr);
    ASSERT_EQ(recorder->seen.size(), 1u);
    const HttpRequest &request = recorder->seen.front();
    EXPECT_EQ(request.timeout, std::chrono::seconds(12));
    EXPECT_EQ(request.maxBodySize, 2'000'000);
    // No LookupServer exists in this test, so the scheme and host are those of default services.
    EXPECT_EQ(request.url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(request.url.host(), QStringLiteral("db.cuetools.net"));
    EXPECT_EQ(request.headers.size(), 1);
}

TEST(CUEToolsLookup, AnAddressThatCannotBeFormedFails) {
    Services services;
    // A space and a slash cannot stand in a host name. The failure must be reported as badURL,
    // distinct from the errors for a bad reply.
    services.cueToolsHost = QStringLiteral("bad host/name");
    Services::setCurrent(services);
    EXPECT_EQ(lookupFailure(threeTracks()), URLError::Kind::badURL);
    // Still reached when the expectation above fails, since EXPECT_EQ does not leave the function,
    // so the unusable host does not carry over to other tests.
    Services::setCurrent(Services());
}
