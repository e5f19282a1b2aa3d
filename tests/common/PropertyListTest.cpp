// Property lists from anywhere: nesting and expansion are bounded before libplist parses them, and
// every reader of property lists refuses a hostile one with its usual decode failure.
#include "common/PropertyList.h"

#include "model/InspectorDiscSource.h"
#include "reader/CDAudioProgram.h"
#include "rip/CUEToolsVerification.h"
#include "self-updater/InfoPlist.h"
#include "support/FakeVolume.h"

#include "cddafs/CDDAVolume.h"

#include <QElapsedTimer>
#include <QFile>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TAVRO_MEASURES_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_MEASURES_MEMORY 0
#endif
#endif
#ifndef TAVRO_MEASURES_MEMORY
#define TAVRO_MEASURES_MEMORY 1
#endif

using namespace tavro;
using namespace std::string_literals;

namespace {

void appendBigEndian(QByteArray &bytes, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

// A binary property list written by hand. Objects are given as their bytes; references in them
// are `referenceSize` bytes wide.
QByteArray binaryList(const std::vector<QByteArray> &objects, quint64 top = 0, std::optional<quint64> count = {},
                      int referenceSize = 4) {
    QByteArray bytes("bplist00");
    std::vector<quint64> offsets;
    for (const QByteArray &object : objects) {
        offsets.push_back(quint64(bytes.size()));
        bytes.append(object);
    }
    const quint64 table = quint64(bytes.size());
    for (quint64 offset : offsets)
        appendBigEndian(bytes, offset, 4);
    bytes.append(QByteArray(6, '\0'));
    bytes.append(char(4)); // offset size
    bytes.append(char(referenceSize));
    appendBigEndian(bytes, count.value_or(offsets.size()), 8);
    appendBigEndian(bytes, top, 8);
    appendBigEndian(bytes, table, 8);
    return bytes;
}

QByteArray arrayObject(const std::vector<quint64> &members) {
    QByteArray object;
    if (members.size() < 15) {
        object.append(char(0xA0 | members.size()));
    } else {
        object.append(char(0xAF));
        object.append(char(0x12)); // a 4-byte integer count
        appendBigEndian(object, members.size(), 4);
    }
    for (quint64 member : members)
        appendBigEndian(object, member, 4);
    return object;
}

// A string, data or other object whose length sits in its marker or, from 15 on, in an integer
// object after it; `units` counts bytes, or UTF-16 code units for type 0x6.
QByteArray sized(int type, qint64 units, const QByteArray &payload) {
    QByteArray object;
    if (units < 15) {
        object.append(char((type << 4) | int(units)));
    } else {
        object.append(char((type << 4) | 0x0F));
        object.append(char(0x12)); // a 4-byte integer length
        appendBigEndian(object, quint64(units), 4);
    }
    return object + payload;
}

QByteArray asciiObject(const QByteArray &text) { return sized(0x5, text.size(), text); }

QByteArray utf16Object(const std::u16string &text) {
    QByteArray payload;
    for (char16_t unit : text)
        appendBigEndian(payload, unit, 2);
    return sized(0x6, qint64(text.size()), payload);
}

// A dictionary of one key and one value, objects 1 and 2.
QByteArray oneEntryDictionary(const QByteArray &key, const QByteArray &value) {
    return binaryList({QByteArray("\xD1\x00\x00\x00\x01\x00\x00\x00\x02", 9), key, value});
}

// An array of `references` references to one string of `length` bytes.
QByteArray sharedString(quint64 references, qint64 length) {
    return binaryList({arrayObject(std::vector<quint64>(references, 1)), asciiObject(QByteArray(length, 'x'))});
}

// `depth` arrays, each holding `width` references to the next; the innermost holds one string.
QByteArray nestedBinary(int depth, int width = 1) {
    std::vector<QByteArray> objects;
    objects.reserve(size_t(depth) + 1);
    for (int level = 0; level < depth; ++level) {
        const quint64 next = quint64(level) + 1;
        objects.push_back(level + 1 < depth ? arrayObject(std::vector<quint64>(size_t(width), next))
                                            : arrayObject({next}));
    }
    objects.push_back(QByteArray("\x51x", 2));
    return binaryList(objects);
}

QByteArray xmlDocument(const QByteArray &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// `depth` arrays in XML, the innermost holding one string.
QByteArray nestedXML(int depth) {
    return xmlDocument(QByteArray("<array>").repeated(depth) + "<string>x</string>" +
                       QByteArray("</array>").repeated(depth));
}

// A list of bytes and whether PropertyList takes it.
struct Case {
    const char *name;
    QByteArray bytes;
    bool accepted;
};

} // namespace

TEST(PropertyList, NestingIsBoundedInBothForms) {
    const int deepest = PropertyList::deepestNesting;
    const std::vector<Case> cases = {
        {"binary, as deep as allowed", nestedBinary(deepest), true},
        {"binary, one deeper", nestedBinary(deepest + 1), false},
        {"XML, as deep as allowed", nestedXML(deepest), true},
        {"XML, one deeper", nestedXML(deepest + 1), false},
        {"binary, 90,000 deep", nestedBinary(90'000), false},
        {"XML, 90,000 deep", nestedXML(90'000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
        const PropertyList::Root root = PropertyList::parse(c.bytes);
        EXPECT_EQ(root != nullptr, c.accepted);
        if (root) {
            // What passed is what libplist reads: the string sits `deepest` arrays down.
            plist_t node = root.get();
            for (int level = 0; level < deepest; ++level) {
                ASSERT_EQ(plist_get_node_type(node), PLIST_ARRAY);
                node = plist_array_get_item(node, 0);
            }
            EXPECT_EQ(plist_get_node_type(node), PLIST_STRING);
        }
    }
}

TEST(PropertyList, BinaryListsMustBeFollowableAndMustNotExplode) {
    // 30 levels of two references each to the next level: 1,200 bytes that expand to 2^30 values.
    const QByteArray shared = nestedBinary(30, 2);
    const std::vector<Case> cases = {
        {"a shallow list", nestedBinary(3), true},
        {"a long array", binaryList({arrayObject(std::vector<quint64>(100, 1)), QByteArray("\x51x", 2)}), true},
        {"shared members", nestedBinary(10, 2), true},
        {"shared members that expand to a billion values", shared, false},
        {"an array holding itself", binaryList({arrayObject({0})}), false},
        {"a cycle through two arrays", binaryList({arrayObject({1}), arrayObject({0})}), false},
        {"a reference beyond the objects", binaryList({arrayObject({7})}), false},
        {"more members than bytes", binaryList({QByteArray("\xAF\x13\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 10)}), false},
        {"a top object beyond the objects", binaryList({QByteArray("\x51x", 2)}, 3), false},
        {"more objects than the table holds", binaryList({QByteArray("\x51x", 2)}, 0, quint64(1) << 40), false},
        {"only a header", QByteArray("bplist00"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
        EXPECT_LT(timer.elapsed(), 2000);
        if (c.accepted) {
            EXPECT_NE(PropertyList::parse(c.bytes), nullptr);
        }
    }
}

TEST(PropertyList, XMLMarkupIsDelimitedAsTheParserDelimitsIt) {
    const int over = PropertyList::deepestNesting + 8;
    const std::vector<Case> cases = {
        {"comments, instructions, quoted \">\"",
         xmlDocument("<!-- a <comment> --><array><?tool data?><dict a=\">\" ><key>k</key>"
                     "<string><![CDATA[</dict></array>]]></string></dict></array>"),
         true},
        {"end tags hidden in comments still nest",
         xmlDocument(QByteArray("<array><!--</array>-->").repeated(over) + QByteArray("</array>").repeated(over)), false},
        {"end tags hidden in CDATA still nest",
         xmlDocument(QByteArray("<array><string><![CDATA[</array>]]></string>").repeated(over) +
                     QByteArray("</array>").repeated(over)),
         false},
        {"a \"<\" inside a tag", xmlDocument("<array a=\"</array>\"></array>"), false},
        {"a \"<\" inside single quotes", xmlDocument("<array a='><array>'></array>"), false},
        {"an unterminated comment", xmlDocument("<array><!-- </array>"), false},
        {"an unterminated tag", QByteArray("<plist><array"), false},
        {"an internal document type subset",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ENTITY a \"</array>\"> ]><plist><array/></plist>", false},
        {"a declaration outside the document type", xmlDocument("<array><!ENTITY a \"b\"></array>"), false},
        {"no markup at all", QByteArray("not a plist"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
    }
}

TEST(PropertyList, EveryReaderRefusesADeepListWithItsUsualFailure) {
    const QByteArray hostile[] = {nestedBinary(90'000), nestedXML(90'000)};
    for (const QByteArray &bytes : hostile) {
        SCOPED_TRACE(bytes.left(8).toStdString());
        EXPECT_THROW(InspectorDiscSource::TableOfContents::decode(bytes), InspectorDiscSource::TableOfContents::FormatError);
        EXPECT_FALSE(CDAudioProgram::TableOfContents::decode(bytes).has_value());
        EXPECT_FALSE(CUEToolsVerification::Layout::fromTOC(bytes).has_value());
        EXPECT_FALSE(InfoPlist::parse(bytes).has_value());
    }
    // The same readers still read ordinary lists in both forms.
    const auto disc = test::FakeDisc::audio({300, 450});
    for (const QByteArray &bytes : {disc.xml(), disc.binary()}) {
        EXPECT_EQ(InspectorDiscSource::TableOfContents::decode(bytes).sessions.size(), 1u);
        EXPECT_TRUE(CDAudioProgram::TableOfContents::decode(bytes).has_value());
        EXPECT_TRUE(CUEToolsVerification::Layout::fromTOC(bytes).has_value());
    }
    const QByteArray info = xmlDocument("<dict><key>CFBundleVersion</key><string>2.1</string>"
                                        "<key>CFBundleDocumentTypes</key><array><dict><key>LSItemContentTypes</key>"
                                        "<array><string>public.folder</string></array></dict></array></dict>");
    const auto parsed = InfoPlist::parse(info);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->text(QStringLiteral("CFBundleVersion")), QStringLiteral("2.1"));
}

TEST(PropertyList, BinaryListsAreBoundedByTheBytesTheyExpandTo) {
    const qint64 most = PropertyList::mostBytes;
    const std::vector<Case> cases = {
        {"one string referenced twice", sharedString(2, 64 * 1024), true},
        {"references that stay within the bound", sharedString(most / (256 * 1024), 256 * 1024), true},
        {"references one string more than the bound", sharedString(most / (256 * 1024) + 1, 256 * 1024), false},
        // Small as a file, 200 GB once every reference holds its own copy.
        {"400,000 references to a 500 KB string", sharedString(400'000, 500'000), false},
        {"data counts as strings do",
         binaryList({arrayObject(std::vector<quint64>(200, 1)), sized(0x4, 64 * 1024, QByteArray(64 * 1024, 'd'))}),
         false},
        // UTF-16 text becomes UTF-8 of up to three bytes a unit.
        {"UTF-16 text counts as the UTF-8 it becomes",
         binaryList({arrayObject(std::vector<quint64>(most / (3 * 32 * 1024) + 1, 1)),
                     utf16Object(std::u16string(32 * 1024, u'\u20AC'))}),
         false},
        {"a string running past the objects", binaryList({sized(0x5, 4096, "short")}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
        EXPECT_LT(timer.elapsed(), 2000);
    }
    // A refused list never reaches libplist: parsing one is as quick as the test.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(PropertyList::parse(sharedString(400'000, 500'000)), nullptr);
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST(PropertyList, TextsHoldingAZeroCharacterAreRefused) {
    QFile fixture(QStringLiteral(TAVRO_SOURCE_DIR "/tests/support/fixtures/plist-abort-665.bplist"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray found = fixture.readAll();
    ASSERT_EQ(found.size(), 665);
    const std::vector<Case> cases = {
        {"a key found by fuzzing: UTF-16 with a zero unit", found, false},
        {"an ASCII key with a zero byte", oneEntryDictionary(asciiObject(QByteArray("a\0b", 3)), asciiObject("v")), false},
        {"a UTF-16 key with a zero unit", oneEntryDictionary(utf16Object(u"a\0b"s), asciiObject("v")), false},
        {"an ASCII value with a zero byte", oneEntryDictionary(asciiObject("k"), asciiObject(QByteArray("v\0", 2))), false},
        {"a UTF-16 value with a zero unit", oneEntryDictionary(asciiObject("k"), utf16Object(u"\0"s)), false},
        {"a lone string with a zero byte", binaryList({asciiObject(QByteArray("\0", 1))}), false},
        {"data may hold zero bytes", oneEntryDictionary(asciiObject("k"), sized(0x4, 2, QByteArray("\0\0", 2))), true},
        {"UTF-16 text without a zero unit", oneEntryDictionary(utf16Object(u"cl\u00E9"s), utf16Object(u"\u20AC1"s)), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
        const PropertyList::Root root = PropertyList::parse(c.bytes);
        EXPECT_EQ(root != nullptr, c.accepted);
        // Walking the keys is what aborted inside libplist.
        PropertyList::forEachEntry(root.get(), [](const char *, void *) {});
    }
    // Every reader gives its usual failure for the list found by fuzzing.
    EXPECT_THROW(InspectorDiscSource::TableOfContents::decode(found), InspectorDiscSource::TableOfContents::FormatError);
    EXPECT_FALSE(CDAudioProgram::TableOfContents::decode(found).has_value());
    EXPECT_FALSE(CUEToolsVerification::Layout::fromTOC(found).has_value());
    EXPECT_FALSE(InfoPlist::parse(found).has_value());
}

namespace {

// `references` references to one dictionary of `entries` entries that all have the same key and
// value, in references one byte wide: a file of a few kilobytes that libplist expands to millions
// of values.
QByteArray sharedDictionary(int references, int entries) {
    QByteArray array("\xAF\x11", 2);
    appendBigEndian(array, quint64(references), 2);
    array.append(QByteArray(references, '\x01'));
    QByteArray dictionary("\xDF\x11", 2);
    appendBigEndian(dictionary, quint64(entries), 2);
    dictionary.append(QByteArray(entries, '\x02'));
    dictionary.append(QByteArray(entries, '\x03'));
    return binaryList({array, dictionary, asciiObject("k"), QByteArray("\x09", 1)}, 0, {}, 1);
}

// The nodes of a parsed list: its values, keys counted as values.
qint64 nodeCount(const void *root) {
    qint64 count = 0;
    std::vector<plist_t> pending = {static_cast<plist_t>(const_cast<void *>(root))};
    while (!pending.empty()) {
        const plist_t node = pending.back();
        pending.pop_back();
        ++count;
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            // By an iterator: libplist finds an item by its index from the start of the array.
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(node, &iterator);
            for (plist_t item = nullptr;;) {
                plist_array_next_item(node, iterator, &item);
                if (!item)
                    break;
                pending.push_back(item);
            }
            std::free(iterator);
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            PropertyList::forEachEntry(node, [&](const char *, void *value) {
                ++count;
                pending.push_back(static_cast<plist_t>(value));
            });
        }
    }
    return count;
}

qint64 statusKilobytes(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

struct Cost {
    bool parsed = false;
    qint64 nodes = 0;
    qint64 kilobytes = -1; // how much the process grew while parsing; -1 when not measured
};

// What PropertyList::parse builds from `bytes`, parsed in a child process: what it accepted, how
// many nodes and how much the child grew at its peak.
Cost parseCost(const QByteArray &bytes) {
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Cost cost;
        // Free memory that the parent left goes back to the system, so that what the parse
        // takes shows; the peak starts again from what the child has now.
        ::malloc_trim(0);
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        const bool measured = TAVRO_MEASURES_MEMORY && clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        const qint64 before = statusKilobytes("VmRSS:");
        const PropertyList::Root root = PropertyList::parse(bytes);
        const qint64 peak = statusKilobytes("VmHWM:");
        cost.parsed = root != nullptr;
        cost.nodes = root ? nodeCount(root.get()) : 0;
        cost.kilobytes = measured && before >= 0 && peak >= 0 ? peak - before : -1;
        const bool written = ::write(channel[1], &cost, sizeof cost) == ssize_t(sizeof cost);
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    Cost cost;
    const bool read = child > 0 && ::read(channel[0], &cost, sizeof cost) == ssize_t(sizeof cost);
    ::close(channel[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return cost;
}

QByteArray xmlElements(const QByteArray &element, qint64 count) {
    return xmlDocument("<array>" + element.repeated(count - 1) + "</array>");
}

} // namespace

// Whatever passes the limits costs little memory once libplist has built it; the lists this
// program reads still pass.
TEST(PropertyList, AcceptedListsStaySmall) {
    const qint64 most = PropertyList::mostValues;
    // A string per value as long as the bytes allow at that many values.
    const qint64 longest = PropertyList::mostBytes / most;
    const QByteArray hostile = sharedDictionary(1'000, 1'998);
    ASSERT_LT(hostile.size(), 5'200);
    const std::vector<Case> cases = {
        {"5 KB of a dictionary referenced 1,000 times", hostile, false},
        {"as many shared values as allowed",
         binaryList({arrayObject(std::vector<quint64>(size_t(most - 1), 1)), asciiObject(QByteArray(longest, 'x'))}), true},
        {"one shared value more",
         binaryList({arrayObject(std::vector<quint64>(size_t(most), 1)), asciiObject(QByteArray(longest, 'x'))}), false},
        {"a dictionary of 1,000 entries shared by as many as allowed", sharedDictionary(int(most / 2'001), 1'000), true},
        {"as many XML values as allowed", xmlElements("<string>" + QByteArray(longest - 20, 'x') + "</string>", most), true},
        {"one XML value more", xmlElements("<true/>", most + 1), false},
        {"a list longer than the bytes allowed", xmlDocument("<string>" + QByteArray(PropertyList::mostBytes, 'x') + "</string>"),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::withinLimits(c.bytes), c.accepted);
        const Cost cost = parseCost(c.bytes);
        EXPECT_EQ(cost.parsed, c.accepted);
        EXPECT_LE(cost.nodes, most);
        if (cost.kilobytes >= 0) {
            EXPECT_LT(cost.kilobytes, 50 * 1024);
        }
    }
    // Every reader refuses the dictionary referenced 1,000 times with its usual failure.
    EXPECT_THROW(InspectorDiscSource::TableOfContents::decode(hostile), InspectorDiscSource::TableOfContents::FormatError);
    EXPECT_FALSE(CDAudioProgram::TableOfContents::decode(hostile).has_value());
    EXPECT_FALSE(CUEToolsVerification::Layout::fromTOC(hostile).has_value());
    EXPECT_FALSE(InfoPlist::parse(hostile).has_value());

    // The largest table of contents that tavro-cddafs writes reads as before: 99 tracks.
    CDTableOfContents toc;
    CDTableOfContents::Session session{.number = 1, .leadOut = 99'000, .tracks = {}};
    for (int track = 1; track <= 99; ++track)
        session.tracks.push_back({.number = track, .start = 1000 * (track - 1), .data = false, .preEmphasis = track % 2 == 0});
    toc.sessions.push_back(session);
    const QByteArray written = CDDAVolume::tableOfContentsPlist(toc);
    const auto decoded = InspectorDiscSource::TableOfContents::decode(written);
    ASSERT_EQ(decoded.sessions.size(), 1u);
    EXPECT_EQ(decoded.sessions[0].tracks.size(), 99u);
    EXPECT_TRUE(CDAudioProgram::TableOfContents::decode(written).has_value());
    EXPECT_TRUE(CUEToolsVerification::Layout::fromTOC(written).has_value());
}

// libplist replaces each entity in XML text by moving the rest of the text along; a list of many
// entities in one long text would take it minutes.
TEST(PropertyList, EntitiesInXMLAreBounded) {
    const std::vector<Case> cases = {
        {"200,000 entities in one string", xmlDocument("<string>" + QByteArray("&amp;").repeated(200'000) + "</string>"), false},
        {"character references count too", xmlDocument("<string>" + QByteArray("&#38;").repeated(200'000) + "</string>"), false},
        {"a few entities in a long list",
         xmlDocument("<array>" + QByteArray("<string>Tom &amp; Jerry</string>").repeated(1'000) + "</array>"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(PropertyList::parse(c.bytes) != nullptr, c.accepted);
        EXPECT_LT(timer.elapsed(), 2000);
    }
}
