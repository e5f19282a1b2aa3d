// A record read straight from its JSON text must be the record that the parsed document gives:
// whatever the text, the straight reading either leaves it to the document or agrees with it.
#include "rip/AudioCDRipRecord.h"

#include "common/JsonConventions.h"

#include "support/HistoryRecords.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace tavro;

namespace {

// Checks that two ways of reading a record agree: straight from its JSON text, and through a
// parsed QJsonDocument. Both reading tests feed texts to checkText, which tries the straight
// reading first, cuts the text at the end position it reports, and reads that same piece again
// through the document before comparing field by field. The texts come from records turned to
// JSON, then laid out differently, reordered or randomly damaged. A last test leaves the text
// aside and checks which track lists a record accepts as consistent.
QByteArray compact(const AudioCDRipRecord &record) {
    return QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact);
}

// What the history made of an element before it read records straight from the text.
std::optional<AudioCDRipRecord> asTheDocumentReadsIt(const QByteArray &text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // Valid JSON whose top level is an array also counts as no record.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    // An exception becomes an empty result, so checkText reports it as a failed expectation
    // together with the text, and the remaining checks still run.
    try {
        return AudioCDRipRecord::fromJson(document.object());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Whether the element reader takes the text as one well-formed record object (RFC 8259, no key
// twice) and hands it over.
bool elementReaderTakes(const QByteArray &text) {
    int handed = 0;
    // The brackets make the text the content of an array. A text holding two objects with a comma
    // between them would be handed over twice, which the count below rejects. The callback accepts
    // whatever it is given, so only the element reader's own judgement is tested.
    const Json::ArrayElements found =
        Json::forEachArrayElement("[" + text + "]", AudioCDRipRecord::jsonKeys(), [&](QByteArrayView) {
            ++handed;
            return Json::ElementVerdict::read;
        });
    return found.clean() && handed == 1;
}

// Code unit for code unit, not by canonical equivalence: what was stored is what is read.
void expectSame(const AudioCDRipRecord &a, const AudioCDRipRecord &b) {
    // Two absent values are equal. The presence test comes first, so y is dereferenced only when
    // both hold a string.
    const auto same = [](const std::optional<QString> &x, const std::optional<QString> &y) {
        return x.has_value() == y.has_value() && (!x || x->toStdU16String() == y->toStdU16String());
    };
    EXPECT_EQ(a.folder.toStdU16String(), b.folder.toStdU16String());
    EXPECT_EQ(a.title.toStdU16String(), b.title.toStdU16String());
    EXPECT_EQ(a.date, b.date);
    // QDateTime equality compares instants: 12:00 UTC equals 13:00 at one hour ahead. The time
    // spec therefore needs its own check.
    EXPECT_EQ(a.date.timeSpec(), b.date.timeSpec());
    EXPECT_EQ(a.trackCount, b.trackCount);
    EXPECT_TRUE(same(a.musicBrainzID, b.musicBrainzID));
    EXPECT_TRUE(same(a.tocSHA256, b.tocSHA256));
    EXPECT_TRUE(same(a.coverFile, b.coverFile));
    EXPECT_EQ(a.releaseID, b.releaseID);
    EXPECT_EQ(a.discNumber, b.discNumber);
    // An ASSERT leaves this function at once, which keeps the code below from dereferencing an
    // absent list or indexing past the shorter one. It also requires the function to return void.
    ASSERT_EQ(a.trackFiles.has_value(), b.trackFiles.has_value());
    if (a.trackFiles) {
        ASSERT_EQ(a.trackFiles->size(), b.trackFiles->size());
        for (qsizetype i = 0; i < a.trackFiles->size(); ++i)
            EXPECT_EQ(a.trackFiles->at(i).toStdU16String(), b.trackFiles->at(i).toStdU16String());
    }
    ASSERT_EQ(a.verifiedTracks.has_value(), b.verifiedTracks.has_value());
    if (a.verifiedTracks) {
        ASSERT_EQ(a.verifiedTracks->size(), b.verifiedTracks->size());
        for (size_t i = 0; i < a.verifiedTracks->size(); ++i) {
            const auto &x = (*a.verifiedTracks)[i];
            const auto &y = (*b.verifiedTracks)[i];
            EXPECT_EQ(x.number, y.number);
            EXPECT_EQ(x.fileName.toStdU16String(), y.fileName.toStdU16String());
            EXPECT_EQ(x.frames, y.frames);
            EXPECT_EQ(x.pcmSHA256.toStdU16String(), y.pcmSHA256.toStdU16String());
        }
    }
}

// Checks one text; returns whether it was read straight.
bool checkText(const QByteArray &text) {
    SCOPED_TRACE(text.toStdString());
    qsizetype end = -1;
    // Built in place because the reader fills an existing record through a reference.
    std::optional<AudioCDRipRecord> straight(std::in_place);
    // A refusal is no failure here. Callers that demand a straight reading check the returned
    // value themselves.
    if (!AudioCDRipRecord::fromJsonText(text, 0, end, *straight))
        return false;
    // The start value of -1 makes a successful reading that never sets the end fail here.
    EXPECT_GT(end, 0);
    EXPECT_LE(end, text.size());
    // The end is one past the last byte read. Anything after it is left out of the comparison, so
    // text following the object doesn't count against the reading.
    const QByteArray element = text.left(end);
    EXPECT_TRUE(elementReaderTakes(element));
    const auto expected = asTheDocumentReadsIt(element);
    EXPECT_TRUE(expected);
    if (expected)
        expectSame(*straight, *expected);
    return true;
}

AudioCDRipRecord smallRecord() { return test::newAlbumRecord(QStringLiteral("Small")); }

AudioCDRipRecord awkwardRecord() {
    AudioCDRipRecord record = test::realisticRecord(7);
    record.folder = QString::fromUtf8("/home/listener/Music/Björk & Friends/Live [Disc 1] #2 100%");
    // Quote, tab and backslash must be escaped in JSON, and the last symbol before the tag takes
    // two UTF-16 code units.
    record.title = QString::fromUtf8("Say \"Hi\"\t\\ – Björk/\u2028 \U0001F3B5 </b>");
    record.releaseID = std::nullopt;
    (*record.verifiedTracks)[0].fileName = QString::fromUtf8("01 Ça «va» 日本.flac");
    (*record.trackFiles)[0] = (*record.verifiedTracks)[0].fileName;
    return record;
}

} // namespace

// The records this program writes are read straight, and as the document reads them.
TEST(AudioCDRipRecordText, RecordsAsWrittenAreReadStraightAndAsTheDocumentReadsThem) {
    std::vector<AudioCDRipRecord> records = {smallRecord(), awkwardRecord(), test::realisticRecord(1),
                                             test::realisticRecord(12)};
    AudioCDRipRecord early = smallRecord();
    early.date = QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58, 125), Qt::UTC); // a negative date
    records.push_back(early);
    AudioCDRipRecord bare = test::realisticRecord(3);
    // Present but empty lists, which expectSame tells apart from absent ones.
    bare.trackFiles = QStringList();
    bare.verifiedTracks = std::vector<AudioCDRipRecord::VerifiedTrack>();
    records.push_back(bare);
    for (const AudioCDRipRecord &record : records) {
        const QByteArray text = compact(record);
        EXPECT_TRUE(checkText(text));
        // Laid out with white space, and with its keys in another order.
        EXPECT_TRUE(checkText(QJsonDocument(record.toJson()).toJson(QJsonDocument::Indented)));
        QByteArray reordered = text;
        // Moves the title to the front. With {"a":1,"title":"X","trackCount":2} the positions are
        // 7 and 18: the title part is 11 bytes, and mid(1, 5) yields "a":1 without its comma. The
        // result is {"title":"X","a":1,"trackCount":2}. Some key must precede the title, and
        // trackCount must come after it.
        const qsizetype title = reordered.indexOf("\"title\":");
        const qsizetype trackCount = reordered.indexOf(",\"trackCount\":");
        reordered = "{" + reordered.mid(title, trackCount - title) + "," + reordered.mid(1, title - 2) +
                    reordered.mid(trackCount);
        EXPECT_TRUE(checkText(reordered)) << reordered.toStdString();
    }
    // A file name held twice is kept once.
    qsizetype end = 0;
    std::optional<AudioCDRipRecord> record(std::in_place);
    ASSERT_TRUE(AudioCDRipRecord::fromJsonText(compact(test::realisticRecord(5)), 0, end, *record));
    // Compares the string buffers, so two equal names allocated separately would fail.
    EXPECT_TRUE(record->trackFiles->at(0).isSharedWith((*record->verifiedTracks)[0].fileName));
}

// Whatever is made of a record's text, a straight reading agrees with the document's.
TEST(AudioCDRipRecordText, ChangedTextIsReadAsTheDocumentReadsItOrLeftToIt) {
    const QList<QByteArray> bases = {compact(smallRecord()), compact(awkwardRecord()),
                                     compact(test::realisticRecord(4)), compact(test::realisticRecord(9))};
    // Mixes structural characters, malformed UTF-8, lone surrogates, odd number forms, repeated
    // keys and path fragments. The NUL byte needs an explicit length, since a literal would end
    // before it.
    const QList<QByteArray> pieces = {
        "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "0", "1", "9", ".", "e", "E", "-", "+", "u",
        QByteArray(1, '\0'), "\x1f", "\x7f", "\x80", "\xc3", "\xa9", "\xff", "\xed\xa0\x80", "\xef\xbf\xbe",
        "\xef\xbb\xbf", "\xf0\x9f\x8e\xb5", "\xc0\x80", "\\u00e9", "\\ud83c\\udfb5", "\\ud800", "\\u0000", "\\\"", "\\n",
        "\\/", "\\x", "null", "true", "1.5", "1e3", "-0", "00", "0.0", "1234567890123456", "99999999999",
        "2147483648", ",\"title\":\"x\"", ",\"extra\":1", ",\"discNumber\":null", "\"title\"", "%2F", "%00",
        "%C3%A9", "%FF", "/../", "/./", "//", "file://", "é",
    };
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(20261218);
    // Refused texts pass without comparison, so more than 30000 / 20 = 1500 must be read straight
    // for the run to count.
    int straight = 0;
    constexpr int tries = 30000;
    for (int n = 0; n < tries; ++n) {
        QByteArray text = bases[qsizetype(random() % bases.size())];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The size is a divisor, so the text must not become empty. Three edits remove at most
            // 24 bytes.
            const qsizetype at = qsizetype(random() % quint32(text.size()));
            switch (random() % 4) {
            case 0: text.insert(at, pieces[qsizetype(random() % pieces.size())]); break;
            case 1: text.replace(at, 1, pieces[qsizetype(random() % pieces.size())]); break;
            case 2: text.remove(at, 1 + qsizetype(random() % 8)); break;
            default: {
                // A key and its value said again somewhere else in the object.
                const qsizetype key = text.indexOf("\":", at);
                // key is the closing quote of a key name, so the search backwards finds its
                // opening quote.
                const qsizetype open = key > 0 ? text.lastIndexOf('"', key - 1) : -1;
                const qsizetype close = key > 0 ? text.indexOf(',', key) : -1;
                // From {"a":1,"b":2} with at = 0, the piece "a":1, is copied behind the brace,
                // giving {"a":1,"a":1,"b":2}. The comma found may lie inside a string or list,
                // which merely yields another damaged text. A last key with no comma after it is
                // left alone.
                if (open > 0 && close > open)
                    text.insert(text.indexOf('{') + 1, text.mid(open, close - open + 1));
                break;
            }
            }
        }
        straight += checkText(text) ? 1 : 0;
        // Stops at the first failing text instead of reporting thousands.
        if (HasFailure())
            break;
    }
    // Many changes leave a record as this program could have written it.
    EXPECT_GT(straight, tries / 20);
}

// A record whose tracks contradict each other is not one this program wrote.
TEST(AudioCDRipRecordText, TracksAgreeOnlyAsTheProgramWritesThem) {
    const AudioCDRipRecord base = test::realisticRecord(8); // 11 tracks
    // Some cases change index 9, the tenth track.
    ASSERT_GE(base.verifiedTracks->size(), 10u);
    using Change = std::function<void(AudioCDRipRecord &)>;
    // Sets the name in both lists, so they still match and only the form of the name decides the
    // outcome.
    const auto name = [](AudioCDRipRecord &r, size_t i, const QString &fileName) {
        (*r.verifiedTracks)[i].fileName = fileName;
        (*r.trackFiles)[qsizetype(i)] = fileName;
    };
    // The first row shows that the unchanged record agrees; without it the refusals would prove
    // little. The swap row exchanges entries in both lists, so each name still fits its number and
    // only the order is wrong.
    const struct {
        const char *what;
        Change change;
        bool agree;
    } cases[] = {
        {"as written", [](AudioCDRipRecord &) {}, true},
        {"track 10 named with its two digits", [&](AudioCDRipRecord &r) { name(r, 9, QStringLiteral("10 Ten.flac")); }, true},
        {"no blank after the number", [&](AudioCDRipRecord &r) { name(r, 0, QStringLiteral("01Song.flac")); }, false},
        {"another number's name", [&](AudioCDRipRecord &r) { name(r, 0, QStringLiteral("02 Song.flac")); }, false},
        {"the second digit wrong", [&](AudioCDRipRecord &r) { name(r, 9, QStringLiteral("11 Ten.flac")); }, false},
        {"one digit", [&](AudioCDRipRecord &r) { name(r, 0, QStringLiteral("1 Song.flac")); }, false},
        {"a name too short", [&](AudioCDRipRecord &r) { name(r, 0, QStringLiteral("01")); }, false},
        {"an upper-case digest", [](AudioCDRipRecord &r) { (*r.verifiedTracks)[0].pcmSHA256 = (*r.verifiedTracks)[0].pcmSHA256.toUpper(); }, false},
        {"track files naming another file", [](AudioCDRipRecord &r) { (*r.trackFiles)[1] = QStringLiteral("02 Other.flac"); }, false},
        {"numbers not rising", [](AudioCDRipRecord &r) { std::swap((*r.verifiedTracks)[0], (*r.verifiedTracks)[1]); std::swap((*r.trackFiles)[0], (*r.trackFiles)[1]); }, false},
        {"more tracks than its count", [](AudioCDRipRecord &r) { r.trackCount = 2; }, false},
        {"track files without verified tracks", [](AudioCDRipRecord &r) { r.verifiedTracks.reset(); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one change from reaching the next.
        AudioCDRipRecord record = base;
        c.change(record);
        EXPECT_EQ(record.tracksAgree(), c.agree);
    }
}
