/*
 * Checks how AudioCDRip turns a disc and its candidate editions into a rip plan, and how a plan
 * names its folder, numbers its disc, reports progress and compares with another. The helpers
 * build a three-track disc, an edition that fits it and a second edition with the same credits
 * spelled differently; tests take copies and alter details. automatic() copies names from the
 * first edition into the plan. discNumber() then asks the override, the edition and the first
 * track in that order, and the folder name follows the same number. Many rules sit in tables,
 * where a new case is a new row.
 */
#include "rip/AudioCDRip.h"

#include <QHash>

#include <gtest/gtest.h>

#include <functional>

using namespace tavro;

namespace {

// Reads up to the first zero byte, so text holding a NUL has to be put together with a QChar, as
// the "NUL and DEL" case does.
QString u(const char *utf8) { return QString::fromUtf8(utf8); }

// The count is in repetitions, not bytes: 61 copies of a three-byte character make 183 bytes.
QString repeated(const char *utf8, int count) { return u(utf8).repeated(count); }

struct NameCase {
    QString name;
    QString expected;
    const char *what;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay in the
// same namespace as NameCase. Failures then show the description instead of raw bytes.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.what; }

LocalTrack track(int number) {
    LocalTrack t;
    t.url = QStringLiteral("/media/cd/%1 Audio Track.aiff").arg(number);
    t.title = QStringLiteral("Track %1").arg(number);
    t.trackNumber = number;
    t.duration = 180.5;
    return t;
}

// The default of three tracks matches positions 1 to 3 in edition(). The availability flag has to
// be set, because automatic() gives no plan without it.
AudioCDDisc disc(int trackCount = 3) {
    AudioCDDisc d;
    d.title = QStringLiteral("Audio CD");
    for (int n = 1; n <= trackCount; ++n)
        d.tracks.push_back(track(n));
    d.allAudioTracksAvailable = true;
    return d;
}

AudioCDMetadata edition() {
    AudioCDMetadata e;
    e.releaseID = QUuid(QStringLiteral("6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d"));
    // The trailing blank shows which results are trimmed: the plan's album keeps it, folderName()
    // drops it.
    e.title = u("Rivers & Stones ");
    e.artist = u("Caf\u00e9 Quartet");
    // The third track has no artist of its own, which automatic() accepts.
    e.tracks = {{1, u("Source"), u("Caf\u00e9 Quartet")},
                {2, u("Delta (Live)"), u("Caf\u00e9 Quartet & Friends")},
                {3, u("Open Sea"), QString()}};
    e.releaseGroupID = QUuid(QStringLiteral("a1b2c3d4-e5f6-4789-9abc-def012345678"));
    e.firstReleaseDate = QStringLiteral("1971-05-14");
    e.editionDate = QStringLiteral("1999-03-01");
    e.country = QStringLiteral("GB");
    e.labels = {QStringLiteral("Pier Records")};
    e.catalogNumbers = {QStringLiteral("PIER 7"), QStringLiteral("PIER 7X")};
    e.discNumber = 2;
    e.discCount = 2;
    return e;
}

// The same credits as edition(), written differently.
AudioCDMetadata looselyEqualEdition() {
    // The rewritten credits must still count as equal once letter case, accents, punctuation,
    // character width and "&" against "and" are set aside. The disc number stays 2, because a
    // different one would prevent a plan.
    AudioCDMetadata e = edition();
    e.releaseID = QUuid(QStringLiteral("11111111-2222-4333-8444-555555555555"));
    e.title = u("RIVERS AND STONES!");
    e.artist = u("Cafe\u0301 quartet");
    // An artist made only of dots matches the empty one in edition(), and the full-width letters
    // match the plain "Open Sea".
    e.tracks = {{1, u("source."), u("CAFE QUARTET")},
                {2, u("Delta \u2013 Live"), u("Caf\u00e9 Quartet and Friends")},
                {3, u("\uff2f\uff50\uff45\uff4e \uff33\uff45\uff41"), u("...")}};
    e.country = QStringLiteral("US");
    e.editionDate = QStringLiteral("2005");
    return e;
}

} // namespace

// ---- fileName ----

class FileName : public ::testing::TestWithParam<NameCase> {};

// The limit is on UTF-8 bytes, not on characters, so the result is encoded before it is measured.
TEST_P(FileName, Table) {
    const NameCase c = GetParam();
    const QString result = AudioCDRip::fileName(c.name, QStringLiteral("FALLBACK"));
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_LE(result.toUtf8().size(), AudioCDRip::maxFileNameBytes);
}

// The expected names fix the order of steps. Forbidden, control and format characters become one
// dash each, then blanks and dots are trimmed at both ends, then the name is cut to 180 bytes
// between character clusters. So an outer tab survives as a dash, and a blank left last by the cut
// stays. With the flag, 173 + 8 = 181 bytes, so the whole flag goes and 173 remain. An e with 100
// accents is one cluster of 201 bytes; nothing fits, and the fallback is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileName,
    ::testing::Values(
        NameCase{u("AC/DC: Live?"), u("AC-DC- Live-"), "forbidden characters"},
        NameCase{u("<a>\"b\"|c*d\\e"), u("-a--b--c-d-e"), "every forbidden character"},
        NameCase{u("Side A\r\nSide B"), u("Side A--Side B"), "a run of controls gives a run of dashes"},
        NameCase{QStringLiteral("a") + QChar(0) + QStringLiteral("b\x7f"), u("a-b-"), "NUL and DEL"},
        NameCase{u("zero\u200bwidth\u00adsoft\ufeff"), u("zero-width-soft-"), "format characters"},
        NameCase{u("Line\u2028Break\u2029Para"), u("Line-Break-Para"), "line and paragraph separators"},
        NameCase{u("\u2028Title\u2029"), u("-Title-"), "separators at the ends are replaced, not trimmed"},
        NameCase{u("  ...  "), u("FALLBACK"), "only dots and blanks"},
        NameCase{QString(), u("FALLBACK"), "empty"},
        NameCase{u(". .hidden name. ."), u("hidden name"), "dots and blanks trimmed at both ends"},
        NameCase{u("\u00a0\u3000 Title \u2003"), u("Title"), "every kind of white space trimmed"},
        NameCase{u("\tTitle\n"), u("-Title-"), "tab and line feed are controls, replaced before trimming"},
        NameCase{u("Caf\u00e9 \u6771\u4eac \U0001F3B5"), u("Caf\u00e9 \u6771\u4eac \U0001F3B5"), "letters of any script stay"},
        NameCase{repeated("a", 180), repeated("a", 180), "exactly 180 bytes"},
        NameCase{repeated("a", 181), repeated("a", 180), "181 ASCII bytes"},
        NameCase{repeated("a", 179) + u("\u00e9"), repeated("a", 179), "byte 180 inside a two-byte character"},
        NameCase{repeated("a", 178) + u("\u00e9"), repeated("a", 178) + u("\u00e9"), "two-byte character ends at 180"},
        NameCase{repeated("a", 178) + u("\u20acx"), repeated("a", 178), "byte 180 inside a three-byte character"},
        NameCase{repeated("\u65e5", 61), repeated("\u65e5", 60), "three-byte characters"},
        NameCase{repeated("a", 177) + u("\U0001F3B5"), repeated("a", 177), "four-byte character past the limit"},
        NameCase{repeated("a", 178) + u("e\u0301"), repeated("a", 178), "a cluster is never split"},
        NameCase{repeated("a", 173) + u("\U0001F1E9\U0001F1EA"), repeated("a", 173), "a flag is one eight-byte cluster"},
        NameCase{u("\U0001F468\u200d\U0001F469"), u("\U0001F468-\U0001F469"), "a zero-width joiner is a format character"},
        NameCase{repeated("a", 179) + u(" b"), repeated("a", 179) + u(" "), "a cut name is not trimmed again"},
        NameCase{u("e") + repeated("\u0301", 100), u("FALLBACK"), "one cluster longer than the limit"}));

// ---- discNumber and folderName ----

TEST(AudioCDRipDiscNumber, Rules) {
    struct Case {
        std::optional<int> override;
        std::optional<int> editionDisc;
        std::optional<int> firstTrackDisc; // none: no tracks
        int expected;
    };
    // The order is override, edition, first track, then 1. Numbers from an edition or a track are
    // raised to at least 1, as 0 and -1 show, but an override passes through unchanged, even 0 or
    // -2.
    const Case cases[] = {
        {0, std::nullopt, 1, 0},           // an override is taken as it is
        {-2, 3, 1, -2},
        {4, 2, 3, 4},
        {std::nullopt, 0, 5, 1},           // edition 0 becomes 1; the edition wins over the tracks
        {std::nullopt, 3, 5, 3},
        {std::nullopt, std::nullopt, std::nullopt, 1},
        {std::nullopt, std::nullopt, 3, 3},
        {std::nullopt, std::nullopt, -1, 1},
    };
    for (const Case &c : cases) {
        AudioCDRip plan;
        plan.discNumberOverride = c.override;
        // An edition is added only when the case gives it a disc number, since its mere presence
        // outranks the tracks.
        if (c.editionDisc) {
            plan.metadata = edition();
            plan.metadata->discNumber = *c.editionDisc;
        }
        if (c.firstTrackDisc) {
            plan.tracks = {track(1), track(2)};
            plan.tracks[0].discNumber = *c.firstTrackDisc;
            // No case expects 9, so a number wrongly taken from the second track would show up.
            plan.tracks[1].discNumber = 9;
        }
        // In the failure text -99 stands for an absent value.
        EXPECT_EQ(plan.discNumber(), c.expected)
            << c.override.value_or(-99) << " " << c.editionDisc.value_or(-99) << " " << c.firstTrackDisc.value_or(-99);
    }
}

TEST(AudioCDRipFolderName, Table) {
    struct Case {
        QString album;
        QString artist;
        std::optional<int> override;
        // The inner optional separates an edition with an unknown disc count from a case with no
        // edition at all.
        std::optional<std::pair<int, std::optional<int>>> edition; // discNumber, discCount
        QString expected;
    };
    // The disc suffix appears when the disc number or the disc count is above 1: disc 1 of 2 gets
    // it, disc 1 of 1 does not. A blank artist is not empty, so it is joined to the album, and
    // trimming then leaves the dash in front. The 180-byte limit applies before the suffix is
    // added: 200 letters become 180 plus the ten bytes of " (Disc 12)", 190 in all.
    const Case cases[] = {
        {u("Night Ferry"), QString(), std::nullopt, std::nullopt, u("Night Ferry")},
        {u("Night Ferry"), u("Harbour Lights"), std::nullopt, std::nullopt, u("Harbour Lights - Night Ferry")},
        {u("Night Ferry"), u("Harbour Lights"), std::nullopt, std::pair{1, std::optional<int>(2)},
         u("Harbour Lights - Night Ferry (Disc 1)")},
        {u("Night Ferry"), QString(), std::nullopt, std::pair{1, std::optional<int>(1)}, u("Night Ferry")},
        {u("Night Ferry"), QString(), std::nullopt, std::pair{2, std::optional<int>()}, u("Night Ferry (Disc 2)")},
        {u("Night Ferry"), QString(), 3, std::nullopt, u("Night Ferry (Disc 3)")},
        {u("Night Ferry"), QString(), 1, std::nullopt, u("Night Ferry")},
        {u("AC/DC: Live?"), u(" "), std::nullopt, std::nullopt, u("- AC-DC- Live-")},
        {u(" ... "), QString(), std::nullopt, std::nullopt, u("Audio CD")},
        {u(" ... "), QString(), 2, std::nullopt, u("Audio CD (Disc 2)")},
        {repeated("x", 200), QString(), 12, std::nullopt, repeated("x", 180) + u(" (Disc 12)")},
    };
    for (const Case &c : cases) {
        AudioCDRip plan;
        plan.album = c.album;
        plan.albumArtist = c.artist;
        plan.discNumberOverride = c.override;
        if (c.edition) {
            plan.metadata = edition();
            plan.metadata->discNumber = c.edition->first;
            plan.metadata->discCount = c.edition->second;
        }
        EXPECT_EQ(plan.folderName(), c.expected);
    }
}

TEST(AudioCDRipFolderName, FallsBackToTheFirstTrackDiscNumber) {
    AudioCDRip plan;
    plan.album = u("Night Ferry");
    plan.tracks = {track(1)};
    // With no override and no edition this number alone brings in the suffix, as 2 is above 1.
    plan.tracks[0].discNumber = 2;
    EXPECT_EQ(plan.folderName(), u("Night Ferry (Disc 2)"));
}

// ---- Progress ----

TEST(AudioCDRipProgress, LabelsAndFractions) {
    using Phase = AudioCDRip::Progress::Phase;
    struct Case {
        AudioCDRip::Progress progress;
        QString label;
        double fraction;
    };
    // Reading fills the first half of the bar and verifying the second: (position + track
    // fraction) / (2 × count), plus 0.5 when verifying. Half of the first of 4 tracks read gives
    // 0.5 / 8 = 0.0625. Writing has the whole bar, so halfway through the third of 4 is 2.5 / 4 =
    // 0.625. Archiving and saving are expected at 1, even with position 0 or track fraction 0.
    // Positions count from 0, so labels show them plus one.
    const Case cases[] = {
        {{Phase::reading, 1, 0, 4, 0.5}, u("Reading track 1 \u00b7 1 of 4"), 0.0625},
        {{Phase::reading, 5, 4, 12, 0.0}, u("Reading track 5 \u00b7 5 of 12"), 4.0 / 24.0},
        {{Phase::verifying, 1, 0, 4, 0.0}, u("Verifying track 1 \u00b7 1 of 4"), 0.5},
        {{Phase::verifying, 4, 3, 4, 1.0}, u("Verifying track 4 \u00b7 4 of 4"), 1.0},
        {{Phase::reading, 1200, 1199, 1200, 1.0}, u("Reading track 1200 \u00b7 1200 of 1200"), 0.5},
        {{Phase::archiving, 0, 0, 12, 1.0}, u("Building and verifying disc image\u2026"), 1.0},
        {{Phase::saving, 3, 2, 12, 0.0}, u("Saving verified album\u2026"), 1.0},
        {{Phase::reading, 1, 0, 0, 0.5}, u("Reading track 1 \u00b7 1 of 0"), 0.0}, // no tracks: no division by zero
        // Writing and checking the tracks fills the bar anew, counting positions, not track numbers.
        {{Phase::writing, 3, 0, 4, 0.0}, u("Writing and checking track 1 of 4"), 0.0},
        {{Phase::writing, 7, 2, 4, 0.5}, u("Writing and checking track 3 of 4"), 0.625},
        {{Phase::writing, 4, 3, 4, 1.0}, u("Writing and checking track 4 of 4"), 1.0},
        {{Phase::writing, 1, 0, 0, 1.0}, u("Writing and checking track 1 of 0"), 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.progress.label(), c.label);
        // Allows a few rounding steps, since quotients such as 4 / 24 have no exact binary form.
        EXPECT_DOUBLE_EQ(c.progress.fraction(), c.fraction) << c.label.toStdString();
    }
}

TEST(AudioCDRipProgress, PhaseRawValues) {
    using Progress = AudioCDRip::Progress;
    using Phase = Progress::Phase;
    // Capitals matter here: reading and verifying have raw values with a capital first letter, the
    // other three do not.
    const std::pair<Phase, const char *> phases[] = {
        {Phase::reading, "Reading"}, {Phase::verifying, "Verifying"}, {Phase::writing, "writing"},
        {Phase::archiving, "archiving"}, {Phase::saving, "saving"}};
    for (const auto &[phase, raw] : phases) {
        EXPECT_EQ(Progress::rawValue(phase), u(raw));
        EXPECT_EQ(Progress::phaseFromRawValue(u(raw)), phase);
        // A phase hashes like its raw text under the same seed, so a changed spelling changes the
        // hash as well.
        EXPECT_EQ(qHash(phase, 7), qHash(u(raw), 7));
    }
    // Lookup is exact: wrong case, a trailing blank or empty text gives no phase.
    for (const char *other : {"reading", "VERIFYING", "Writing", "Archiving", "Saving", "saving ", ""})
        EXPECT_FALSE(Progress::phaseFromRawValue(u(other))) << other;
}

TEST(AudioCDRipProgress, EqualityOverAllFields) {
    const AudioCDRip::Progress a{AudioCDRip::Progress::Phase::verifying, 2, 1, 3, 0.25};
    AudioCDRip::Progress b = a;
    EXPECT_EQ(a, b);
    // A difference in the track fraction alone is enough to make two progress values unequal.
    b.trackFraction = 0.5;
    EXPECT_NE(a, b);
}

// ---- automatic plan ----

TEST(AudioCDRipAutomatic, OneEditionGivesAFullPlan) {
    // With a single edition there is no doubt about the release, so the plan keeps the whole
    // edition and its tracks receive the release data too.
    const AudioCDDisc d = disc();
    const AudioCDMetadata e = edition();
    const auto plan = AudioCDRip::automatic(d, {e}, QStringLiteral("/tmp/Tavro-CD-Cover-1.jpg"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->disc, d);
    EXPECT_EQ(plan->album, e.title); // not trimmed
    EXPECT_EQ(plan->albumArtist, e.artist);
    EXPECT_EQ(plan->metadata, e);
    EXPECT_EQ(plan->artwork, QStringLiteral("/tmp/Tavro-CD-Cover-1.jpg"));
    // The edition's disc number is stored as the override, so discNumber() still answers 2 in
    // plans that carry no edition.
    EXPECT_EQ(plan->discNumberOverride, 2);
    // The blank at the end of the album title is trimmed before the suffix is added, so only one
    // blank stands in front of the bracket.
    EXPECT_EQ(plan->folderName(), u("Caf\u00e9 Quartet - Rivers & Stones (Disc 2)"));
    // Ends the test on a wrong count, because the loop below indexes three tracks.
    ASSERT_EQ(plan->tracks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // File and track number come from the disc, title and artist from the edition. The year is
        // 1999 because the edition date goes before the first release date of 1971.
        const LocalTrack &t = plan->tracks[i];
        EXPECT_EQ(t.url, d.tracks[i].url);
        EXPECT_EQ(t.trackNumber, d.tracks[i].trackNumber);
        EXPECT_EQ(t.title, e.tracks[i].title);
        EXPECT_EQ(t.artist, e.tracks[i].artist);
        EXPECT_EQ(t.discNumber, 2);
        EXPECT_EQ(t.musicBrainzReleaseID, e.releaseID);
        EXPECT_EQ(t.catalogNumbers, e.catalogNumbers);
        EXPECT_EQ(t.releaseYear, 1999);
    }
}

TEST(AudioCDRipAutomatic, ReleaseYear) {
    struct Case {
        std::optional<QString> editionDate;
        std::optional<QString> firstReleaseDate;
        std::optional<int> expected;
    };
    // The year is read from the start of the date: 2003-10 gives 2003, while "c. 1970" gives none.
    // The first release date is used only when the edition date is nullopt, so an edition date
    // without a readable year gives no year, even with 1971 at hand.
    const Case cases[] = {
        {std::nullopt, u("1971-05-14"), 1971},
        {u("2003-10"), u("1971"), 2003},
        {u(""), u("1971"), std::nullopt}, // an empty edition date does not fall back
        {std::nullopt, std::nullopt, std::nullopt},
        {u("c. 1970"), u("1971"), std::nullopt},
        {u("19x9"), std::nullopt, std::nullopt},
        {u("\uff11\uff19\uff17\uff11"), std::nullopt, std::nullopt}, // full-width digits are not decimal text
    };
    for (const Case &c : cases) {
        AudioCDMetadata e = edition();
        e.editionDate = c.editionDate;
        e.firstReleaseDate = c.firstReleaseDate;
        // One edition is passed, because several agreeing editions leave the year unset.
        const auto plan = AudioCDRip::automatic(disc(), {e}, std::nullopt);
        ASSERT_TRUE(plan);
        for (const LocalTrack &t : plan->tracks)
            EXPECT_EQ(t.releaseYear, c.expected) << c.editionDate.value_or(u("-")).toStdString();
    }
}

TEST(AudioCDRipAutomatic, EditionsThatAgreeLooselyGiveAPlanWithoutRelease) {
    const AudioCDMetadata first = edition();
    // The order of the editions matters: the plan takes its spelling from the first one, and the
    // second only has to agree with it.
    const auto plan = AudioCDRip::automatic(disc(), {first, looselyEqualEdition()}, std::nullopt);
    ASSERT_TRUE(plan);
    // Agreement covers the credits, not the release, so no edition is kept. The disc number is
    // shared by both and still reaches the plan and its tracks.
    EXPECT_FALSE(plan->metadata);
    EXPECT_FALSE(plan->artwork);
    EXPECT_EQ(plan->album, first.title);
    EXPECT_EQ(plan->discNumberOverride, 2);
    for (size_t i = 0; i < plan->tracks.size(); ++i) {
        const LocalTrack &t = plan->tracks[i];
        EXPECT_EQ(t.title, first.tracks[i].title); // the first edition's names
        EXPECT_EQ(t.artist, first.tracks[i].artist);
        EXPECT_EQ(t.discNumber, 2);
        // Both editions carry the same catalog numbers, yet these are left out along with release
        // ID and year: with more than one edition, no release data is copied to the tracks.
        EXPECT_FALSE(t.musicBrainzReleaseID);
        EXPECT_FALSE(t.catalogNumbers);
        EXPECT_FALSE(t.releaseYear);
    }
    // Editions that differ only outside the credits agree too.
    AudioCDMetadata reissue = first;
    reissue.releaseID = QUuid::createUuid();
    reissue.labels.clear();
    reissue.tracks.push_back({14, u("Bonus"), u("Other")}); // not on the disc: ignored
    EXPECT_TRUE(AudioCDRip::automatic(disc(), {first, reissue}, std::nullopt));
}

TEST(AudioCDRipAutomatic, NoPlan) {
    // Each change spoils a starting point that does give a plan, so the refusal comes from that
    // change. A repeated position is refused even though the added entry equals the one already
    // there. A title of punctuation alone counts as missing. Loose comparison ignores punctuation
    // but not letters or words, so "Open Seas" and "(Deluxe)" are real differences.
    const std::vector<std::pair<const char *, std::function<void(AudioCDDisc &, std::vector<AudioCDMetadata> &)>>> cases = {
        {"a track file is missing", [](AudioCDDisc &d, auto &) { d.allAudioTracksAvailable = false; }},
        {"no tracks", [](AudioCDDisc &d, auto &) { d.tracks.clear(); }},
        {"no editions", [](AudioCDDisc &, auto &e) { e.clear(); }},
        {"blank title", [](AudioCDDisc &, auto &e) { e[0].title = u(" \n\t"); }},
        {"blank artist", [](AudioCDDisc &, auto &e) { e[0].artist = u("\u00a0"); }},
        {"edition lacks a disc track", [](AudioCDDisc &, auto &e) { e[0].tracks.erase(e[0].tracks.begin() + 1); }},
        {"repeated position", [](AudioCDDisc &, auto &e) { e[0].tracks.push_back({3, u("Open Sea"), QString()}); }},
        {"track title only punctuation", [](AudioCDDisc &, auto &e) { e[0].tracks[0].title = u("?!"); }},
        {"other disc number", [](AudioCDDisc &, auto &e) { e[1].discNumber = 1; }},
        {"one track title differs", [](AudioCDDisc &, auto &e) { e[1].tracks[2].title = u("Open Seas"); }},
        {"one track artist differs", [](AudioCDDisc &, auto &e) { e[1].tracks[0].artist = u("Cafe Trio"); }},
        {"album differs", [](AudioCDDisc &, auto &e) { e[1].title = u("Rivers & Stones (Deluxe)"); }},
        {"a later edition has no credits", [](AudioCDDisc &, auto &e) { e[1].tracks.pop_back(); }},
    };
    for (const auto &[what, change] : cases) {
        // Disc and editions are built anew for each case, because change() edits them in place and
        // one case must not affect the next.
        AudioCDDisc d = disc();
        std::vector<AudioCDMetadata> editions{edition(), looselyEqualEdition()};
        change(d, editions);
        EXPECT_FALSE(AudioCDRip::automatic(d, editions, std::nullopt)) << what;
    }
}

TEST(AudioCDRipAutomatic, TrackArtistsMayBeEmpty) {
    AudioCDMetadata e = edition();
    // Unlike a track title, a track artist may be missing everywhere; the album artist is still
    // set and is what automatic() requires.
    for (auto &t : e.tracks)
        t.artist.clear();
    EXPECT_TRUE(AudioCDRip::automatic(disc(), {e}, std::nullopt));
}

TEST(AudioCDRip, EqualityFieldByField) {
    AudioCDRip a;
    a.disc = disc();
    a.tracks = a.disc.tracks;
    a.album = u("Caf\u00e9");
    a.artwork = QStringLiteral("/tmp/cover.jpg");
    AudioCDRip b = a;
    // The composed and the decomposed é must compare equal. QString's own == compares code units
    // and would call them different, so plan equality cannot rest on it for the album.
    b.album = u("Cafe\u0301");
    EXPECT_EQ(a, b);
    b.artwork.reset();
    EXPECT_FALSE(a == b);
    // Resetting b from a before the next change keeps the difference to one field at a time.
    b = a;
    b.discNumberOverride = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.metadata = edition();
    EXPECT_FALSE(a == b);
    b = a;
    // The plan's track list is a separate copy of the disc's, so the two discs stay equal and the
    // difference lies in the plan's own tracks.
    b.tracks[1].title = u("Other");
    EXPECT_FALSE(a == b);
}
