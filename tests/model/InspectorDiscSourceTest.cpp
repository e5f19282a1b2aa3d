/*
 * Checks how an audio CD volume becomes a disc source, from the bottom up: file names, the table
 * of contents with its durations and disc ID, then whole volumes and the list of mounted ones. The
 * pure cases build tables in memory with the small helpers, while the volume cases write a fake
 * disc into a temporary folder, alter it and load it again. Mounts are mostly entries in a fake
 * mount table that stands for as long as its object lives. Where libdiscid is built in, it gives
 * an independent answer for the disc IDs.
 */
#include "model/InspectorDiscSource.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <limits>

#ifdef TAVRO_HAVE_LIBDISCID
#include <discid/discid.h>
#endif

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using TOC = InspectorDiscSource::TableOfContents;

namespace {

// The empty last field means that the table has no pre-emphasis entry, which is not the same as an
// entry saying false.
TOC::Track audio(qint64 number, qint64 start) { return {number, start, false, std::nullopt}; }
TOC::Track data(qint64 number, qint64 start) { return {number, start, true, std::nullopt}; }
TOC oneSession(std::vector<TOC::Track> tracks, qint64 leadout) { return TOC{{TOC::Session{leadout, std::move(tracks)}}}; }

// libdiscid's ID for the same first/last/offsets (offsets[0] is the lead-out).
std::optional<QString> referenceID(int first, int last, qint64 leadout, const std::map<int, qint64> &starts) {
#ifdef TAVRO_HAVE_LIBDISCID
    // Slot 0 is the lead-out and slots 1 to 99 are indexed by track number, hence 100 entries;
    // slots without a track stay 0.
    int offsets[100] = {};
    offsets[0] = int(leadout);
    for (const auto &[number, start] : starts)
        offsets[number] = int(start);
    DiscId *disc = discid_new();
    std::optional<QString> id;
    if (discid_put(disc, first, last, offsets))
        id = QString::fromLatin1(discid_get_id(disc));
    // The ID string belongs to the disc object, so it is copied into the QString before this call.
    // If discid_put refuses the layout, the result stays empty.
    discid_free(disc);
    return id;
#else
    // Without the library there is no reference. Callers either leave the comparison out or fall
    // back to the value under test.
    Q_UNUSED(first);
    Q_UNUSED(last);
    Q_UNUSED(leadout);
    Q_UNUSED(starts);
    return std::nullopt;
#endif
}

// Gives the error code of a PosixError, 0 if nothing was thrown and -1 for any other exception. An
// expected errno therefore can't be met by a format error or by a load that succeeds.
int errnoOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const PosixError &e) {
        return e.code();
    } catch (...) {
        return -1;
    }
    return 0;
}

} // namespace

TEST(InspectorDiscSource, TrackNameRule) {
    struct Case {
        const char *name;
        std::optional<qint64> number;
        const char *title;
    };
    // A name needs leading ASCII digits, then white space or the end of the stem, then an AIFF
    // extension in either case. The rest is trimmed and becomes the title; if it is empty or reads
    // "audio track", the title is made from the number, so "7.aif" gives "Track 7". Trimming takes
    // the tab and the em space but leaves a newline. A number must fit in 64 signed bits:
    // 9223372036854775807 passes, and twenty nines are no track name.
    const Case cases[] = {
        {"1 Audio Track.aiff", 1, "Track 1"},
        {"01 audio track.AIFF", 1, "Track 1"},
        {"3 Hello World .aiff", 3, "Hello World"},
        {"7.aif", 7, "Track 7"},
        {"01 - Intro.aifc", 1, "- Intro"},
        {"1 Mr. Jones.aiff", 1, "Mr. Jones"},
        {"007\t Tabs\u2003.aiff", 7, "Tabs"},
        {"2 Line\n.aiff", 2, "Line\n"},
        {"12 Bonus.aiff", 12, "Bonus"},
        {"Track 1.aiff", std::nullopt, ""},
        {"\u00bd Song.aiff", std::nullopt, ""},
        {"\u0661 Arabic digit.aiff", std::nullopt, ""},
        {"1\u00bd Song.aiff", std::nullopt, ""},
        {"1 Song.wav", std::nullopt, ""},
        {"1 Song.aiff.txt", std::nullopt, ""},
        {"99999999999999999999 Huge.aiff", std::nullopt, ""},
        {"9223372036854775807 Max.aiff", 9223372036854775807LL, "Max"},
    };
    for (const auto &c : cases) {
        const auto parsed = InspectorDiscSource::trackName(QString::fromUtf8(c.name));
        // Must stop here on a mismatch, as the lines below read the expected number whenever the
        // name was parsed.
        ASSERT_EQ(parsed.has_value(), c.number.has_value()) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->number, *c.number) << c.name;
            EXPECT_EQ(parsed->title, QString::fromUtf8(c.title)) << c.name;
        }
    }
}

TEST(InspectorDiscSource, Durations) {
    // There are 75 blocks in a second: track 1 lasts (18000 - 150) / 75 = 238 seconds and track 2
    // (30000 - 18000) / 75 = 160, up to the lead-out.
    EXPECT_EQ(oneSession({audio(1, 150), audio(2, 18000)}, 30000).durations(), (std::map<qint64, double>{{1, 238.0}, {2, 160.0}}));
    // Entries are ordered by start; a data entry ends the audio before it; it has no duration itself.
    EXPECT_EQ(oneSession({audio(2, 600), data(3, 900), audio(1, 150)}, 1200).durations(),
              (std::map<qint64, double>{{1, 6.0}, {2, 4.0}}));
    // Enhanced CD: the last audio track ends at the first session's lead-out.
    TOC enhanced{{TOC::Session{750, {audio(1, 150), audio(2, 450)}}, TOC::Session{20000, {data(3, 12150)}}}};
    // Track 2 lasts (750 - 450) / 75 = 4 seconds. Measured up to the data track at 12150 it would
    // wrongly get 156, because the gap between the sessions would count as music.
    EXPECT_EQ(enhanced.durations(), (std::map<qint64, double>{{1, 4.0}, {2, 4.0}}));
    // Equal starts: the first entry in file order gets no time; numbers outside 1..99 and
    // negative starts get no duration.
    EXPECT_EQ(oneSession({audio(1, 150), audio(2, 150), audio(0, 300), audio(100, 400), audio(4, -75)}, 600).durations(),
              (std::map<qint64, double>{{2, 2.0}}));
    // A later entry of the same number replaces an earlier one.
    EXPECT_EQ(oneSession({audio(1, 150), audio(1, 300)}, 600).durations(), (std::map<qint64, double>{{1, 4.0}}));
}

TEST(InspectorDiscSource, DecodesXMLAndBinaryAlike) {
    auto disc = test::FakeDisc::enhanced({300, 450}, 1000);
    disc.track(2)->preEmphasis = true;
    disc.track(1)->preEmphasis = false;
    const TOC fromXML = TOC::decode(disc.xml());
    // The whole structures are compared, so a field that only one of the encodings delivers would
    // show up here.
    EXPECT_EQ(fromXML, TOC::decode(disc.binary()));
    ASSERT_EQ(fromXML.sessions.size(), 2u);
    // Two tracks of 300 and 450 blocks from block 150 on end at 900; track 2 therefore starts at
    // 450.
    EXPECT_EQ(fromXML.sessions[0].leadout, 900);
    EXPECT_EQ(fromXML.sessions[0].tracks[1], (TOC::Track{2, 450, false, true}));
    EXPECT_EQ(fromXML.sessions[1].tracks[0], (TOC::Track{3, 900 + 11400, true, std::nullopt}));
    // Unknown keys anywhere are ignored.
    const QByteArray extra = disc.xml([](plist_t root) {
        plist_dict_set_item(root, "Format", plist_new_string("cddafs"));
        plist_t session = plist_array_get_item(plist_dict_get_item(root, "Sessions"), 0);
        plist_dict_set_item(session, "First Track", plist_new_uint(1));
        plist_dict_set_item(plist_array_get_item(plist_dict_get_item(session, "Track Array"), 0), "ISRC", plist_new_string("X"));
    });
    // The added keys sit at all three levels: the root, a session and a track entry.
    EXPECT_EQ(TOC::decode(extra), fromXML);
    // Negative integers survive.
    auto negative = test::FakeDisc::audio({10});
    // The start is overwritten after the layout was made, so it reaches the table as it stands.
    // Read as unsigned, -20 would come back as a huge positive number.
    negative.track(1)->start = -20;
    EXPECT_EQ(TOC::decode(negative.xml()).sessions[0].tracks[0].start, -20);
}

TEST(InspectorDiscSource, RefusesMalformedTablesOfContents) {
    const auto disc = test::FakeDisc::audio({10, 10});
    // Returns the first session as a node that still belongs to the root, so an edit made through
    // it changes the tree about to be written.
    auto session = [](plist_t root) { return plist_array_get_item(plist_dict_get_item(root, "Sessions"), 0); };
    auto entry = [&](plist_t root) { return plist_array_get_item(plist_dict_get_item(session(root), "Track Array"), 0); };
    // Each edit spoils one thing in an otherwise good table, so a refusal can be put down to that
    // thing. Types are strict: the real 300 is refused as a lead-out although its value is whole,
    // and the integer 0 does not pass for a false "Data". Pre-emphasis may be absent, but if
    // present it must be a boolean.
    const std::vector<std::pair<const char *, std::function<void(plist_t)>>> edits = {
        {"no Sessions", [](plist_t root) { plist_dict_remove_item(root, "Sessions"); }},
        {"Sessions not an array", [](plist_t root) { plist_dict_set_item(root, "Sessions", plist_new_dict()); }},
        {"session not a dictionary", [](plist_t root) { plist_array_append_item(plist_dict_get_item(root, "Sessions"), plist_new_uint(3)); }},
        {"no Leadout Block", [&](plist_t root) { plist_dict_remove_item(session(root), "Leadout Block"); }},
        {"Leadout Block a string", [&](plist_t root) { plist_dict_set_item(session(root), "Leadout Block", plist_new_string("300")); }},
        {"Leadout Block a real", [&](plist_t root) { plist_dict_set_item(session(root), "Leadout Block", plist_new_real(300)); }},
        {"no Track Array", [&](plist_t root) { plist_dict_remove_item(session(root), "Track Array"); }},
        {"no Point", [&](plist_t root) { plist_dict_remove_item(entry(root), "Point"); }},
        {"no Start Block", [&](plist_t root) { plist_dict_remove_item(entry(root), "Start Block"); }},
        {"no Data", [&](plist_t root) { plist_dict_remove_item(entry(root), "Data"); }},
        {"Data an integer", [&](plist_t root) { plist_dict_set_item(entry(root), "Data", plist_new_uint(0)); }},
        {"Pre-Emphasis a string", [&](plist_t root) { plist_dict_set_item(entry(root), "Pre-Emphasis Enabled", plist_new_string("YES")); }},
    };
    // Both encodings are tried, since a wrong type could be caught by one path and slip through
    // the other.
    for (const auto &[name, edit] : edits) {
        EXPECT_THROW(TOC::decode(disc.xml(edit)), TOC::FormatError) << name;
        EXPECT_THROW(TOC::decode(disc.binary(edit)), TOC::FormatError) << name;
    }
    const QByteArray good = disc.xml();
    QByteArray hugePoint = good;
    // This is 2^64 - 1, which a plist can hold but a signed 64-bit number can't.
    hugePoint.replace("<integer>1</integer>", "<integer>18446744073709551615</integer>");
    // Makes sure the text was found. If the XML were laid out differently, nothing would be
    // replaced and the good table would be tested by mistake.
    ASSERT_NE(hugePoint, good);
    // Empty input, plain text, a file cut in half, a number out of range, and a valid plist whose
    // root is an array instead of a dictionary.
    const QByteArray broken[] = {QByteArray(), QByteArray("not a plist"), good.left(good.size() / 2), hugePoint,
                                 QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")};
    for (const QByteArray &bytes : broken)
        EXPECT_THROW(TOC::decode(bytes), TOC::FormatError) << bytes.left(80).toStdString();
}

TEST(InspectorDiscSource, BlockAddressesBeyondACDAreRefused) {
    // The disc ID writes addresses as 32-bit numbers; anything farther from block 0 is no CD's,
    // and must not reach the arithmetic (a start of INT64_MIN once overflowed there).
    constexpr qint64 farthest = 4294967295LL;
    struct Case {
        const char *name;
        qint64 leadout, start;
        bool accepted;
    };
    // The limit is inclusive and the same on both sides of block 0: 4294967295 and -4294967295
    // pass, while one block farther is refused either way. The two 64-bit extremes make sure that
    // the range check itself doesn't overflow, for example by negating the smallest integer.
    const std::vector<Case> cases = {
        {"the farthest lead-out", farthest, 150, true},
        {"the farthest start below 0", 1000, -farthest, true},
        {"a lead-out beyond", farthest + 1, 150, false},
        {"a start beyond", 1000, farthest + 1, false},
        {"a start below the lead-in", 1000, -farthest - 1, false},
        {"the smallest integer", 1000, std::numeric_limits<qint64>::min(), false},
        {"the largest integer", std::numeric_limits<qint64>::max(), 150, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A trailing data track: the disc ID ends the audio 11,400 blocks before its start.
        auto disc = test::FakeDisc::audio({300});
        disc.sessions[0].leadout = c.leadout;
        // The track is appended by hand, so its start is the case's own number and not one that
        // follows from the layout of track 1.
        disc.sessions[0].tracks.push_back(test::FakeTrack{2, c.start, 10, true, std::nullopt, false, std::nullopt});
        for (const QByteArray &bytes : {disc.xml(), disc.binary()}) {
            if (!c.accepted) {
                EXPECT_THROW(TOC::decode(bytes), TOC::FormatError);
                continue;
            }
            const TOC toc = TOC::decode(bytes);
            EXPECT_EQ(toc.sessions[0].leadout, c.leadout);
            EXPECT_EQ(toc.sessions[0].tracks[1].start, c.start);
            // The results don't matter here. The accepted extremes only have to get through the
            // subtraction of 11,400 and the block differences.
            toc.musicBrainzID();
            toc.durations();
        }
    }
}

TEST(InspectorDiscSource, DiscIDMatchesLibdiscid) {
    // The fields after the table are what libdiscid is given: the layout worked out by hand that
    // the table should come down to.
    struct Case {
        const char *name;
        TOC toc;
        int first, last;
        qint64 leadout;
        std::map<int, qint64> starts;
    };
    std::vector<TOC::Track> full;
    std::map<int, qint64> fullStarts;
    // Fills every slot the ID has: track 99 starts at 150 + 98 * 3000 = 294150, and the lead-out
    // follows at 297150.
    for (int n = 1; n <= 99; ++n) {
        full.push_back(audio(n, 150 + (n - 1) * 3000));
        fullStarts[n] = 150 + (n - 1) * 3000;
    }
    // Two rules shape the expected lead-outs. Only the first session counts, so the Enhanced CD
    // ends at 60000 and its data track at 71400 is ignored. A data track at the end of the first
    // session is dropped and the audio ends 11,400 blocks before it, at 50000 - 11400 = 38600; a
    // data track at the front or in the middle stays in as an ordinary track.
    const std::vector<Case> cases = {
        {"two tracks", oneSession({audio(1, 150), audio(2, 18000)}, 30000), 1, 2, 30000, {{1, 150}, {2, 18000}}},
        {"single track", oneSession({audio(1, 182)}, 200000), 1, 1, 200000, {{1, 182}}},
        {"file order does not matter", oneSession({audio(2, 18000), audio(1, 150)}, 30000), 1, 2, 30000, {{1, 150}, {2, 18000}}},
        {"ninety-nine tracks", oneSession(full, 150 + 99 * 3000), 1, 99, 150 + 99 * 3000, fullStarts},
        {"first track 3", oneSession({audio(3, 150), audio(4, 900)}, 2000), 3, 4, 2000, {{3, 150}, {4, 900}}},
        {"Enhanced CD", TOC{{TOC::Session{60000, {audio(1, 150), audio(2, 20000)}}, TOC::Session{90000, {data(3, 71400)}}}}, 1, 2,
         60000, {{1, 150}, {2, 20000}}},
        {"mixed mode: the data track stays in", oneSession({data(1, 150), audio(2, 20000), audio(3, 40000)}, 60000), 1, 3, 60000,
         {{1, 150}, {2, 20000}, {3, 40000}}},
        {"trailing data track in the first session", oneSession({audio(1, 150), audio(2, 20000), data(3, 50000)}, 70000), 1, 2,
         50000 - 11400, {{1, 150}, {2, 20000}}},
        {"data track between audio tracks", oneSession({audio(1, 150), data(2, 10000), audio(3, 20000)}, 30000), 1, 3, 30000,
         {{1, 150}, {2, 10000}, {3, 20000}}},
        {"later sessions play no part", TOC{{TOC::Session{5000, {audio(1, 150)}}, TOC::Session{90000, {audio(2, 20000)}}}}, 1, 1,
         5000, {{1, 150}}},
    };
    for (const auto &c : cases) {
        const auto id = c.toc.musicBrainzID();
        ASSERT_TRUE(id.has_value()) << c.name;
        // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters, the last of them
        // padding. The ID writes that padding as "-" and replaces "+" and "/" as well, so that it
        // can stand in a URL.
        EXPECT_EQ(id->size(), 28) << c.name;
        EXPECT_TRUE(id->endsWith(QLatin1Char('-'))) << c.name;
        EXPECT_FALSE(id->contains(QLatin1Char('+')) || id->contains(QLatin1Char('/'))) << c.name;
        // Two hex digits each for the first and the last track, then 100 addresses of eight
        // digits: 4 + 800 = 804. Unused slots are still written, as zeros.
        EXPECT_EQ(c.toc.musicBrainzIDText()->size(), 804) << c.name;
#ifdef TAVRO_HAVE_LIBDISCID
        EXPECT_EQ(id, referenceID(c.first, c.last, c.leadout, c.starts)) << c.name;
#endif
    }
    // The worked example's text.
    const QString text = *oneSession({audio(1, 150), audio(2, 18000)}, 30000).musicBrainzIDText();
    // First track 01 and last track 02, then the lead-out 30000 = 0x7530, and the starts 150 =
    // 0x96 and 18000 = 0x4650. Two of the 99 track slots are used, which leaves 97 of zeros.
    EXPECT_EQ(text, QStringLiteral("0102") + "00007530" + "00000096" + "00004650" + QString(97 * 8, QLatin1Char('0')));
}

TEST(InspectorDiscSource, DiscIDRefusals) {
    // Each table has no ID at all, and the answer is an empty value, not an exception. A lead-out
    // of 2^32 no longer fits in eight hex digits. In the last case the audio would end at 31000 -
    // 11400 = 19600, which is before track 2 starts at 20000. Audio in a later session does not
    // make up for a first session that holds only data.
    const std::vector<std::pair<const char *, TOC>> none = {
        {"no session", TOC{}},
        {"only data in the first session", TOC{{TOC::Session{5000, {data(1, 150)}}, TOC::Session{90000, {audio(2, 20000)}}}}},
        {"first number 0", oneSession({audio(0, 150), audio(1, 300)}, 1000)},
        {"first number 100", oneSession({audio(100, 150)}, 1000)},
        {"last number above 99", oneSession({audio(99, 150), audio(100, 300)}, 1000)},
        {"a gap", oneSession({audio(1, 150), audio(2, 300), audio(4, 450)}, 1000)},
        {"a repeated number", oneSession({audio(1, 150), audio(1, 300), audio(2, 450)}, 1000)},
        {"lead-out 0", oneSession({audio(1, 0)}, 0)},
        {"lead-out 2^32", oneSession({audio(1, 150)}, 4294967296LL)},
        {"start at the lead-out", oneSession({audio(1, 150), audio(2, 1000)}, 1000)},
        {"negative start", oneSession({audio(1, -1)}, 1000)},
        {"trailing data track too close", oneSession({audio(1, 150), audio(2, 20000), data(3, 31000)}, 70000)},
    };
    for (const auto &[name, toc] : none)
        EXPECT_FALSE(toc.musicBrainzID().has_value()) << name;
    // The largest lead-out is accepted (libdiscid refuses such a long disc, so the text is checked).
    const TOC longest = oneSession({audio(1, 150)}, 4294967295LL);
    // Stops the test if there is no ID, since the lines below read the value without asking again.
    ASSERT_TRUE(longest.musicBrainzID().has_value());
    EXPECT_TRUE(longest.musicBrainzIDText()->startsWith(QStringLiteral("0101FFFFFFFF00000096")));
    // The expected ID is built here step by step: SHA-1 over the hex text as ASCII characters, not
    // over the numbers' bytes, then Base64 with the three characters replaced.
    QByteArray expected = Digest::sha1(longest.musicBrainzIDText()->toLatin1()).toBase64();
    expected.replace('+', '.').replace('/', '_').replace('=', '-');
    EXPECT_EQ(*longest.musicBrainzID(), QString::fromLatin1(expected));
    // Block 0 is a valid start.
    EXPECT_TRUE(oneSession({audio(1, 0)}, 1000).musicBrainzID().has_value());
}

TEST(InspectorDiscSource, LoadsAVolume) {
    test::TempDir dir;
    // Three audio tracks of 30, 45 and 20 blocks, followed by a data track with number 4 in a
    // second session.
    auto disc = test::FakeDisc::enhanced({30, 45, 20}, 100);
    disc.track(2)->preEmphasis = true;
    // Track 3 is in the table but gets no file, so the folder created below is the only entry with
    // its number.
    disc.track(3)->writeFile = false;
    disc.track(3)->preEmphasis = true;
    auto volume = test::FakeVolume::create(dir.file(QStringLiteral("My Disc")), disc);
    // Names in other forms; the first in Finder order of each number wins.
    volume.writeTrackFile(QStringLiteral("02 A Take.aiff"), 2);
    // Writing a file inside creates the folder "3 Folder.aiff", whose own name fits the track name
    // rule.
    volume.writeFile(QStringLiteral("3 Folder.aiff/x"), "");
    volume.writeFile(QStringLiteral(".5 Hidden.aiff"), "");
    volume.writeFile(QStringLiteral("4 Data.aiff"), ""); // the data track's number
    volume.writeFile(QStringLiteral("notes.txt"), "");

    // The trailing slash must not survive into the volume path, or the file paths built on it
    // would differ from the fake's.
    const auto source = InspectorDiscSource::load(volume.path() + QStringLiteral("/"));
    EXPECT_EQ(source.volume, volume.path());
    EXPECT_EQ(source.title, QStringLiteral("My Disc"));
    EXPECT_EQ(source.digest, Digest::sha256(disc.xml()));
    // One entry for each audio track: the second file with number 2, the hidden file, the data
    // track's number and the text file add nothing.
    ASSERT_EQ(source.tracks.size(), 3u);
    // The length comes from the table and not from the file: 30 blocks / 75 = 0.4 seconds.
    EXPECT_EQ(source.tracks[0], (InspectorDiscSource::Track{volume.trackPath(1), QStringLiteral("Track 1"), 1, 30 / 75.0}));
    // The fake's own file for track 2 is there too, but this one sorts first and so supplies both
    // path and title.
    EXPECT_EQ(source.tracks[1], (InspectorDiscSource::Track{volume.path() + QStringLiteral("/02 A Take.aiff"),
                                                            QStringLiteral("A Take"), 2, 45 / 75.0}));
    // A folder with a track name counts as a track file.
    EXPECT_EQ(source.tracks[2].url, volume.path() + QStringLiteral("/3 Folder.aiff"));
    EXPECT_TRUE(source.allAudioTracksAvailable);
    EXPECT_EQ(source.preEmphasizedTracks, (std::set<qint64>{2, 3}));
    EXPECT_EQ(source.musicBrainzID, TOC::decode(disc.xml()).musicBrainzID());
    EXPECT_TRUE(source.musicBrainzID.has_value());

    // Without the folder, track 3 is missing.
    QDir(volume.path() + QStringLiteral("/3 Folder.aiff")).removeRecursively();
    const auto partial = InspectorDiscSource::load(volume.path());
    EXPECT_EQ(partial.tracks.size(), 2u);
    // Missing files don't make the load fail as long as one track is left; they only clear this
    // flag.
    EXPECT_FALSE(partial.allAudioTracksAvailable);
    // Pre-emphasis is read from the table, so track 3 stays in the set although its file is gone.
    EXPECT_EQ(partial.preEmphasizedTracks, (std::set<qint64>{2, 3}));

    // A binary table of contents reads the same, with its own digest.
    volume.writeTableOfContents(disc.binary());
    const auto binary = InspectorDiscSource::load(volume.path());
    EXPECT_EQ(binary.tracks, partial.tracks);
    // The digest covers the bytes of the table as they stand, so the same layout in another
    // encoding gets another digest.
    EXPECT_EQ(binary.digest, Digest::sha256(disc.binary()));
}

TEST(InspectorDiscSource, LoadFailures) {
    test::TempDir dir;
    const auto disc = test::FakeDisc::audio({30, 45});
    auto volume = test::FakeVolume::create(dir.file(QStringLiteral("CD")), disc);

    QFile::remove(volume.tableOfContentsPath());
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(volume.path()); }), ENOENT);

    // Over the limit by one byte: refused, and so by every later reader.
    QByteArray padded = disc.xml();
    // Spaces after the closing tag are harmless to the parser, so the table can be filled up to
    // exactly the limit and must still load.
    padded.append(QByteArray(InspectorDiscSource::tableOfContentsLimit - padded.size(), ' '));
    volume.writeTableOfContents(padded);
    EXPECT_EQ(InspectorDiscSource::load(volume.path()).tracks.size(), 2u);
    volume.writeTableOfContents(padded + " ");
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(volume.path()); }), EFBIG);
    // Reading the table on its own applies the same limit as a full load.
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::readTableOfContents(volume.path()); }), EFBIG);

    // Not a regular file: a link, a folder, a pipe.
    QFile::remove(volume.tableOfContentsPath());
    const QString real = dir.write(QStringLiteral("real.plist"), disc.xml());
    ASSERT_TRUE(QFile::link(real, volume.tableOfContentsPath()));
    // The link leads to a perfectly good table, so the refusal is about the link itself and not
    // about what it points to.
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(volume.path()); }), ELOOP);
    QFile::remove(volume.tableOfContentsPath());
    // Nobody writes to this pipe. An ordinary blocking open for reading would wait forever, so
    // getting EINVAL back also shows that the load doesn't hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(volume.tableOfContentsPath()).constData(), 0644), 0);
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(volume.path()); }), EINVAL);
    QFile::remove(volume.tableOfContentsPath());
    ASSERT_TRUE(QDir().mkdir(volume.tableOfContentsPath()));
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(volume.path()); }), EINVAL);
    QDir().rmdir(volume.tableOfContentsPath());

    volume.writeTableOfContents("garbage");
    EXPECT_THROW(InspectorDiscSource::load(volume.path()), TOC::FormatError);

    // No matching track file.
    volume.writeTableOfContents(disc.xml());
    QFile::remove(volume.trackPath(1));
    QFile::remove(volume.trackPath(2));
    // The disc has only tracks 1 and 2, so a file with number 3 matches nothing and the load still
    // finds no track.
    volume.writeTrackFile(QStringLiteral("3 Extra.aiff"), 2);
    // Other exception types aren't caught here and fail the test, so both the type and the wording
    // shown to the user are fixed.
    try {
        InspectorDiscSource::load(volume.path());
        ADD_FAILURE() << "loaded a disc without tracks";
    } catch (const UserFacingError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No audio tracks could be read from this CD."));
    }
    EXPECT_EQ(errnoOf([&] { InspectorDiscSource::load(dir.file(QStringLiteral("missing"))); }), ENOENT);
}

TEST(InspectorDiscSource, AudioCDVolumeTest) {
    test::TempDir dir;
    test::FakeSystem system;
    const QString cd = dir.file(QStringLiteral("CD"));
    const QString upper = dir.file(QStringLiteral("Upper"));
    const QString other = dir.file(QStringLiteral("Other"));
    // Real folders are needed as well as the table entries, since a path that doesn't exist is
    // never reported as an audio CD.
    for (const QString &path : {cd, upper, other})
        QDir().mkpath(path + QStringLiteral("/sub"));
    system.mountAudioCD(cd);
    // Differs from an audio CD mount only in the case of the type's name, which must match
    // exactly.
    system.addMount(upper, QStringLiteral("fuse.CDDAFS"), QStringLiteral("/dev/sr1"));
    system.addMount(other, QStringLiteral("ext4"), QStringLiteral("/dev/sdb1"));
    EXPECT_TRUE(InspectorDiscSource::isAudioCDVolume(cd));
    // A path inside the volume counts through the mount it lies on; the folder that holds the
    // mount points, tested further down, does not.
    EXPECT_TRUE(InspectorDiscSource::isAudioCDVolume(cd + QStringLiteral("/sub")));
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(cd + QStringLiteral("/missing")));
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(upper));
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(other));
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(dir.path()));
    // A plain folder mounted over the disc hides it.
    system.addMount(cd, QStringLiteral("tmpfs"), QStringLiteral("tmpfs"));
    // Both entries for this path are still in the table; the later one lies on top and decides.
    EXPECT_FALSE(InspectorDiscSource::isAudioCDVolume(cd));
}

TEST(InspectorDiscSource, MountedListsReadableDiscsInFinderOrder) {
    test::TempDir dir;
    test::FakeSystem system;
    const auto disc = test::FakeDisc::audio({30, 45});
    // Given out of order on purpose. The expected order ignores case and compares numbers by
    // value, so "audio cd 0" comes before "Audio CD 1", and "Disc 9" before "Disc 10".
    const QStringList names = {QStringLiteral("Disc 10"), QStringLiteral("Audio CD 1"), QStringLiteral("Disc 9"),
                               QStringLiteral("Audio CD"), QStringLiteral("audio cd 0")};
    for (const QString &name : names) {
        test::FakeVolume::create(dir.file(name), disc);
        system.mountAudioCD(dir.file(name));
    }
    // Left out: another file system, a broken table of contents, one with a missing key, no tracks.
    test::FakeVolume::create(dir.file(QStringLiteral("A Data Disc")), disc);
    // The folder holds a complete disc, so only the file system type can keep it off the list.
    system.addMount(dir.file(QStringLiteral("A Data Disc")), QStringLiteral("iso9660"), QStringLiteral("/dev/sr3"));
    test::FakeVolume::create(dir.file(QStringLiteral("A Broken")), disc).writeTableOfContents("<plist>");
    // Parses as a plist but lacks "Data" in the second track entry, which makes the decoder refuse
    // it.
    test::FakeVolume::create(dir.file(QStringLiteral("A Keyless")), disc).writeTableOfContents(disc.xml([](plist_t root) {
        plist_t session = plist_array_get_item(plist_dict_get_item(root, "Sessions"), 0);
        plist_dict_remove_item(plist_array_get_item(plist_dict_get_item(session, "Track Array"), 1), "Data");
    }));
    auto empty = test::FakeDisc::audio({30});
    // The table names a track but no file is written, so loading ends with the error for a disc
    // without tracks.
    empty.track(1)->writeFile = false;
    test::FakeVolume::create(dir.file(QStringLiteral("A Silent")), empty);
    for (const char *name : {"A Broken", "A Keyless", "A Silent"})
        system.mountAudioCD(dir.file(QString::fromLatin1(name)));
    // In the mount table, but the folder was never created. None of these failures may stop the
    // good discs from being listed.
    system.mountAudioCD(dir.file(QStringLiteral("A Missing Folder")));

    QStringList listed;
    for (const auto &source : InspectorDiscSource::mounted())
        listed.push_back(source.title);
    EXPECT_EQ(listed, (QStringList{QStringLiteral("Audio CD"), QStringLiteral("audio cd 0"), QStringLiteral("Audio CD 1"),
                                   QStringLiteral("Disc 9"), QStringLiteral("Disc 10")}));

    system.setMountInfo("garbage\n");
    // A mount table that can't be parsed gives an empty list and no exception.
    EXPECT_TRUE(InspectorDiscSource::mounted().empty());
}

TEST(InspectorDiscSource, MountedLeavesOutOtherUsersDiscs) {
    test::TempDir dir;
    test::FakeSystem system;
    const auto disc = test::FakeDisc::audio({30, 45});
    const QString me = QString::number(::geteuid());
    const QString someoneElse = QString::number(::geteuid() + 1);
    struct Case {
        const char *name;
        QString superOptions;
        bool listed;
    };
    // The owner is the user_id among the super options. A mount without one is listed; one with a
    // different ID than the effective user's is not.
    const std::vector<Case> cases = {
        {"Mine", QStringLiteral("rw,user_id=") + me + QStringLiteral(",group_id=0"), true},
        {"No Owner Given", QStringLiteral("rw"), true},
        {"Theirs", QStringLiteral("rw,user_id=") + someoneElse + QStringLiteral(",group_id=0"), false},
    };
    // Filled in the order of the cases, while the result comes back sorted by name. Listed cases
    // must therefore stay in alphabetical order.
    QStringList expected;
    for (const Case &c : cases) {
        const QString volume = dir.file(QString::fromLatin1(c.name));
        // Readable here, as a fake: only the table says whose it is.
        test::FakeVolume::create(volume, disc);
        test::FakeSystem::MountOptions options;
        options.superOptions = c.superOptions;
        system.addMount(volume, QStringLiteral("fuse.cddafs"), QStringLiteral("/dev/sr0"), options);
        if (c.listed)
            expected << QString::fromLatin1(c.name);
    }
    QStringList listed;
    for (const auto &source : InspectorDiscSource::mounted())
        listed.push_back(source.title);
    EXPECT_EQ(listed, expected);
}

// A mounted file system that never answers (a network share whose server went away) holds up
// every look at its folder. Listing the audio CDs must not look at such folders at all.
TEST(InspectorDiscSource, MountedLooksOnlyAtAudioCDMounts) {
    // The stuck mount lives in a mount namespace of this test process alone.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs a mount namespace of its own";
    // The mount tree was made private just before, so the mount below doesn't spread to the rest
    // of the system. This descriptor is the serving end of the connection.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        GTEST_SKIP() << "FUSE is not available here";
    test::TempDir dir;
    test::FakeVolume::create(dir.file(QStringLiteral("Audio CD")), test::FakeDisc::audio({30, 45}));
    const QString share = dir.file(QStringLiteral("Share"));
    QDir().mkpath(share);
    // A FUSE mount whose connection nobody serves: every request on it waits.
    const QByteArray options = "fd=" + QByteArray::number(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    // The options tie the mount to the open descriptor; rootmode is octal and says that the root
    // is a folder.
    ASSERT_EQ(::mount("server", QFile::encodeName(share).constData(), "fuse.stuck", MS_NOSUID | MS_NODEV,
                      options.constData()),
              0);
    test::FakeSystem system;
    // The fake table is what the listing reads, so the share must be entered there too. There it
    // poses as a network file system.
    system.addMount(share, QStringLiteral("nfs4"), QStringLiteral("server:/music"));
    system.mountAudioCD(dir.file(QStringLiteral("Audio CD")));

    // Runs on a second thread so that a stuck look-up can be timed here. The thread starts after
    // the namespace was split off and so sees the stuck mount.
    auto listing = std::async(std::launch::async, [] { return InspectorDiscSource::mounted(); });
    const bool finished = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Ending the connection lets anything that waits on the share go on.
    ::close(fuse);
    ::umount2(QFile::encodeName(share).constData(), MNT_DETACH);
    // Checked only after the connection was closed and the share detached, so a failure here still
    // leaves nothing stuck behind.
    EXPECT_TRUE(finished);
    // Waits without a limit, which works even after a timeout because the closed connection has
    // already released the other thread.
    const auto sources = listing.get();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].title, QStringLiteral("Audio CD"));
}

TEST(InspectorDiscSource, MixedModeAndEnhancedVolumes) {
    test::TempDir dir;
    const auto mixed = test::FakeDisc::mixedMode(2000, {300, 450});
    const auto source = InspectorDiscSource::load(test::FakeVolume::create(dir.file(QStringLiteral("Mixed")), mixed).path());
    ASSERT_EQ(source.tracks.size(), 2u);
    // Only audio tracks are listed. The data track is number 1, so the list begins with 2.
    EXPECT_EQ(source.tracks[0].number, 2);
    EXPECT_TRUE(source.allAudioTracksAvailable);
    // The data track stays in the ID as track 1, as the service knows such discs.
    EXPECT_EQ(source.musicBrainzID, referenceID(1, 3, 150 + 2000 + 750, {{1, 150}, {2, 2150}, {3, 2450}}).value_or(*source.musicBrainzID));
    // First track 1 and last track 3: the data track is counted. This check also holds without
    // libdiscid, where the comparison above falls back to the value itself.
    EXPECT_TRUE(TOC::decode(mixed.xml()).musicBrainzIDText()->startsWith(QStringLiteral("0103")));

    const auto enhanced = test::FakeDisc::enhanced({300, 450}, 5000);
    const auto second = InspectorDiscSource::load(test::FakeVolume::create(dir.file(QStringLiteral("Enhanced")), enhanced).path());
    EXPECT_TRUE(second.allAudioTracksAvailable);
    // The last audio track ends at the first session's lead-out: 450 blocks / 75 = 6 seconds.
    EXPECT_EQ(second.tracks[1].duration, 6.0);
    // An Enhanced CD gets the same ID as a plain audio disc with the same tracks, because its data
    // session is left out.
    EXPECT_EQ(second.musicBrainzID, TOC::decode(test::FakeDisc::audio({300, 450}).xml()).musicBrainzID());
}
