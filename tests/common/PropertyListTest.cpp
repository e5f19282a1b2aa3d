// Property lists from anywhere: nesting and expansion are bounded before libplist parses them, and
// every reader of property lists refuses a hostile one with its usual decode failure.
#include "common/PropertyList.h"

#include "model/InspectorDiscSource.h"
#include "reader/CDAudioProgram.h"
#include "rip/CUEToolsVerification.h"
#include "self-updater/InfoPlist.h"
#include "support/FakeVolume.h"

#include <QElapsedTimer>
#include <QFile>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavro;
using namespace std::string_literals;

namespace {

void appendBigEndian(QByteArray &bytes, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

// A binary property list written by hand. Objects are given as their bytes; references in them
// are 4 bytes wide.
QByteArray binaryList(const std::vector<QByteArray> &objects, quint64 top = 0, std::optional<quint64> count = {}) {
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
    bytes.append(char(4)); // reference size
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
