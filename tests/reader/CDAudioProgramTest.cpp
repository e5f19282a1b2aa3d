/*
 * Checks how a disc's table of contents and the list of ripped tracks are combined into a program
 * of sector ranges, or refused. A fake disc supplies the property list, the helpers derive
 * matching rip tracks from it, and a test then changes one side so that the two no longer fit.
 * Block addresses in the table start at 150, which is sector 0 of the program. Ranges are
 * half-open, so one track's end is the next one's start.
 */
#include "reader/CDAudioProgram.h"

#include "support/FakeVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavro;
using test::FakeDisc;

namespace {

// These three helpers return nodes that still belong to the root, so an edit made through them
// changes the disc's property list in place and the result must not be freed.
plist_t session(plist_t root) { return plist_array_get_item(plist_dict_get_item(root, "Sessions"), 0); }
plist_t entries(plist_t root) { return plist_dict_get_item(session(root), "Track Array"); }
plist_t entry(plist_t root, uint32_t i) { return plist_array_get_item(entries(root), i); }

// The rip's tracks for a disc: every audio entry with the duration of its sector count.
std::vector<LocalTrack> tracksOf(const FakeDisc &disc) {
    std::vector<LocalTrack> tracks;
    for (const auto &t : disc.audioTracks()) {
        LocalTrack track;
        track.trackNumber = int(t.number);
        // A sector holds 588 frames and a second 44100, so 300 sectors last 300 * 588 / 44100 = 4
        // seconds.
        track.duration = double(t.sectors) * 588 / 44100;
        tracks.push_back(track);
    }
    return tracks;
}

// Numbers the ranges from 1 in the order given. The program's sectors run from the first start to
// the last end, so {32, 132}, {132, 332} gives {32, 332} and leaves the pregap out. The list must
// not be empty, because front() and back() are read.
CDAudioProgram programOf(std::vector<std::pair<qint64, qint64>> ranges) {
    CDAudioProgram program;
    int number = 1;
    for (auto [lo, hi] : ranges)
        program.tracks.push_back({number++, {lo, hi}});
    program.sectors = {ranges.front().first, ranges.back().second};
    return program;
}

} // namespace

TEST(CDAudioProgram, BuildsTrackRangesFromTheTableOfContents) {
    struct Case {
        const char *what;
        FakeDisc disc;
        CDAudioProgram expected;
    };
    // With a pregap of 32, the first track covers 32 to 32 + 100 = 132 and the second ends at 132
    // + 200 = 332. The sectors before 32 belong to no track.
    const Case cases[] = {
        {"one sector", FakeDisc::audio({1}), programOf({{0, 1}})},
        {"three tracks", FakeDisc::audio({300, 450, 20}), programOf({{0, 300}, {300, 750}, {750, 770}})},
        {"hidden pregap of 32 sectors", FakeDisc::audio({100, 200}, 32), programOf({{32, 132}, {132, 332}})},
        {"largest lead-out", FakeDisc::audio({450000}), programOf({{0, 450000}})},
    };
    for (const Case &c : cases) {
        const auto tracks = tracksOf(c.disc);
        // The XML and the binary form of the same property list must give equal programs.
        EXPECT_EQ(CDAudioProgram::make(c.disc.xml(), tracks), c.expected) << c.what;
        EXPECT_EQ(CDAudioProgram::make(c.disc.binary(), tracks), c.expected) << c.what << " (binary)";
    }
}

TEST(CDAudioProgram, EntriesInAnyOrderGiveTheSameProgram) {
    const FakeDisc disc = FakeDisc::audio({300, 450, 20});
    const QByteArray shuffled = disc.xml([](plist_t root) {
        // The copy has to be taken first, because removing an item from a plist array frees it.
        // The array then owns the inserted copy.
        plist_t second = plist_copy(entry(root, 1));
        plist_array_remove_item(entries(root), 1);
        plist_array_insert_item(entries(root), second, 0); // 2, 1, 3
    });
    // Two empty results would also compare equal, so the next line makes sure that the shuffled
    // table was accepted.
    EXPECT_EQ(CDAudioProgram::make(shuffled, tracksOf(disc)), CDAudioProgram::make(disc.xml(), tracksOf(disc)));
    EXPECT_TRUE(CDAudioProgram::make(shuffled, tracksOf(disc)).has_value());
}

TEST(CDAudioProgram, TrackCountLimits) {
    const FakeDisc ninetyNine = FakeDisc::audio(std::vector<qint64>(99, 100));
    // Stops the test here if there is no program, since the next line dereferences the result.
    ASSERT_TRUE(CDAudioProgram::make(ninetyNine.xml(), tracksOf(ninetyNine)).has_value());
    EXPECT_EQ(CDAudioProgram::make(ninetyNine.xml(), tracksOf(ninetyNine))->tracks.size(), 99u);
    const FakeDisc hundred = FakeDisc::audio(std::vector<qint64>(100, 100));
    EXPECT_FALSE(CDAudioProgram::make(hundred.xml(), tracksOf(hundred)).has_value());
    const FakeDisc empty = FakeDisc::audio({100});
    // The rip list is empty as well, so the track counts agree at zero and the refusal has to come
    // from the table having no entries.
    EXPECT_FALSE(CDAudioProgram::make(empty.xml([](plist_t root) { plist_array_remove_item(entries(root), 0); }), {})
                     .has_value());
}

// Each case makes one edit to a disc that is otherwise accepted, while the rip tracks stay those
// of the unedited disc. Track starts are 150, 450 and 900 and the lead-out is 150 + 770 = 920.
// Moving the third start to 450 therefore makes it equal to the second, which shows that equal
// starts count as not rising.
TEST(CDAudioProgram, RefusesTablesOfContentsThatDoNotFit) {
    const FakeDisc disc = FakeDisc::audio({300, 450, 20});
    const auto tracks = tracksOf(disc);
    // plist_dict_set_item hands the new node to the dictionary and replaces the value already
    // under that key.
    auto setInt = [](plist_t dict, const char *key, qint64 value) { plist_dict_set_item(dict, key, plist_new_uint(uint64_t(value))); };
    struct Case {
        const char *what;
        std::function<void(plist_t)> edit;
    };
    const Case cases[] = {
        {"missing Data", [](plist_t root) { plist_dict_remove_item(entry(root, 1), "Data"); }},
        {"Start Block as text", [](plist_t root) { plist_dict_set_item(entry(root, 0), "Start Block", plist_new_string("150")); }},
        {"Leadout Block missing", [](plist_t root) { plist_dict_remove_item(session(root), "Leadout Block"); }},
        {"Sessions not an array", [](plist_t root) { plist_dict_set_item(root, "Sessions", plist_new_dict()); }},
        {"no session", [](plist_t root) { plist_array_remove_item(plist_dict_get_item(root, "Sessions"), 0); }},
        {"a second session",
         [](plist_t root) { plist_array_append_item(plist_dict_get_item(root, "Sessions"), plist_copy(session(root))); }},
        {"a data entry", [](plist_t root) { plist_dict_set_item(entry(root, 2), "Data", plist_new_bool(1)); }},
        {"start below 150", [&](plist_t root) { setInt(entry(root, 0), "Start Block", 149); }},
        {"start at the lead-out", [&](plist_t root) { setInt(entry(root, 2), "Start Block", 150 + 770); }},
        {"starts not rising", [&](plist_t root) { setInt(entry(root, 2), "Start Block", 150 + 300); }},
        {"duplicate number", [&](plist_t root) { setInt(entry(root, 2), "Point", 2); }},
        {"numbers not from 1", [&](plist_t root) {
             // Gives the numbers 2, 3 and 4, which are consecutive and unique, so only the first
             // number is wrong.
             for (uint32_t i = 0; i < 3; ++i)
                 setInt(entry(root, i), "Point", i + 2);
         }},
        {"lead-out below 151", [&](plist_t root) { setInt(session(root), "Leadout Block", 150); }},
        {"lead-out above 450,150", [&](plist_t root) { setInt(session(root), "Leadout Block", 450151); }},
        {"negative start", [&](plist_t root) { setInt(entry(root, 0), "Start Block", -1); }},
    };
    // The unedited disc has to pass first, otherwise the refusals below could come from the
    // fixture and not from the edits.
    ASSERT_TRUE(CDAudioProgram::make(disc.xml(), tracks).has_value());
    for (const Case &c : cases)
        EXPECT_FALSE(CDAudioProgram::make(disc.xml(c.edit), tracks).has_value()) << c.what;
    EXPECT_FALSE(CDAudioProgram::make("not a property list", tracks).has_value());
    EXPECT_FALSE(CDAudioProgram::make({}, tracks).has_value());
    // The rip tracks have the same lengths as the enhanced disc's audio tracks, so matching audio
    // alone is not enough when the disc also holds data.
    EXPECT_FALSE(CDAudioProgram::make(FakeDisc::enhanced({300, 450}, 1000).xml(), tracksOf(FakeDisc::audio({300, 450})))
                     .has_value());
    const FakeDisc mixed = FakeDisc::mixedMode(1000, {300, 450});
    EXPECT_FALSE(CDAudioProgram::make(mixed.xml(), tracksOf(mixed)).has_value());
}

TEST(CDAudioProgram, RipTracksMustBeExactlyTheDiscsInOrder) {
    const FakeDisc disc = FakeDisc::audio({300, 450, 20});
    auto tracks = tracksOf(disc);
    auto omitted = tracks;
    // Leaves tracks 1 and 3, a gap in the numbers as well as a lower count.
    omitted.erase(omitted.begin() + 1);
    EXPECT_FALSE(CDAudioProgram::make(disc.xml(), omitted).has_value());
    auto reordered = tracks;
    std::swap(reordered[0], reordered[1]);
    EXPECT_FALSE(CDAudioProgram::make(disc.xml(), reordered).has_value());
    auto extra = tracks;
    extra.push_back(tracks.back());
    // Renumbered to 4 so that the numbers still run on from 1 and the list is wrong only in having
    // one track too many.
    extra.back().trackNumber = 4;
    EXPECT_FALSE(CDAudioProgram::make(disc.xml(), extra).has_value());
}

TEST(CDAudioProgram, DurationsMustMatchToTheFrame) {
    const FakeDisc disc = FakeDisc::audio({13000});
    // 13000 sectors * 588 frames = 7,644,000 frames.
    constexpr double frames = 7644000;
    struct Case {
        double duration;
        bool accepted;
    };
    // The duration is turned back into frames and rounded before it is compared: 0.49 above rounds
    // down to 7,644,000 and passes, 0.5 above rounds up to 7,644,001 and fails. 1e300 is finite,
    // but multiplied by 44100 it is far beyond a 64-bit integer, so it has to be refused like NaN
    // and infinity.
    const Case cases[] = {
        {frames / 44100, true},
        {(frames + 1) / 44100, false},
        {(frames - 0.5) / 44100, true},  // rounds half away from zero, up to the frame count
        {(frames + 0.49) / 44100, true},
        {(frames + 0.5) / 44100, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
        {1e300, false},
    };
    for (const Case &c : cases) {
        auto tracks = tracksOf(disc);
        tracks[0].duration = c.duration;
        EXPECT_EQ(CDAudioProgram::make(disc.xml(), tracks).has_value(), c.accepted) << c.duration;
    }
}
