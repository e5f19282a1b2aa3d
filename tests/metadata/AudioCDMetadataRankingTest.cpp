/*
 * Checks the order in which AudioCDMetadata::rankedEditions offers the editions of a disc, given
 * the volume name and, optionally, the release ripped last time. Each case lists short entries,
 * which editionsOf() turns into editions and labels() turns back into names after ranking, so a
 * failure prints readable words. The priorities are tried in turn: previous release, matching
 * title, single disc, and finally the order of the input.
 */
#include "metadata/AudioCDMetadata.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavro;

namespace {

// An edition named by its title; the label keeps the cases readable.
struct Entry {
    const char *label;
    const char *title;
    // Without a value the number of discs is unknown, which ranks no higher than several discs.
    std::optional<int> discCount;
    bool previous = false; // belongs to the release ripped last time
};

// Fixed, so that it can be both given to an entry and passed as the previous release.
const QUuid previousRelease = QUuid::fromString(QStringLiteral("0f5bd0b1-2b0a-4c1f-9c64-3b8f0e3f2a11"));

std::vector<AudioCDMetadata> editionsOf(const std::vector<Entry> &entries) {
    std::vector<AudioCDMetadata> editions;
    for (const Entry &entry : entries) {
        AudioCDMetadata edition;
        // Other entries get a random ID, so they cannot match previousRelease by accident.
        edition.releaseID = entry.previous ? previousRelease : QUuid::createUuid();
        edition.title = QString::fromUtf8(entry.title);
        edition.artist = QString::fromUtf8(entry.label); // only to tell the entries apart
        edition.discCount = entry.discCount;
        editions.push_back(edition);
    }
    return editions;
}

// Reads the labels back from the artist field, where editionsOf() put them.
std::vector<std::string> labels(const std::vector<AudioCDMetadata> &editions) {
    std::vector<std::string> result;
    for (const AudioCDMetadata &edition : editions)
        result.push_back(edition.artist.toStdString());
    return result;
}

} // namespace

// The expected match is mostly given two or more discs and its rival one, so a failed title
// comparison would let the rival lead. "ROCK_AND_ROLL" has to equal "Rock & Roll", while "Cafe"
// must not accept "Cafeteria": whole titles are compared, not beginnings. In the "Audio CD" cases
// the double disc bears the very name of the volume and still comes second, since that generic
// name is ignored.
TEST(AudioCDMetadataRanking, OrdersByPreviousReleaseThenTitleThenSingleDisc) {
    const struct {
        const char *name;
        const char *volume;
        bool withPrevious;
        std::vector<Entry> editions;
        std::vector<std::string> expected;
    } cases[] = {
        {"previous release beats a single-disc title match", "Night Ferry", true,
         {{"match", "Night Ferry", 1}, {"previous", "Other", 2, true}},
         {"previous", "match"}},
        {"no history: the title match leads", "Night Ferry", false,
         {{"match", "Night Ferry", 1}, {"previous", "Other", 2, true}},
         {"match", "previous"}},
        {"title match beats a single disc", "Night Ferry", false,
         {{"single", "Other", 1}, {"match", "Night Ferry", 3}},
         {"match", "single"}},
        {"single disc beats two discs", "Unrelated", false,
         {{"double", "Night Ferry", 2}, {"unknown", "Night Ferry", std::nullopt}, {"single", "Night Ferry", 1}},
         {"single", "double", "unknown"}},
        {"Audio CD matches nothing", "Audio CD", false,
         {{"double", "Audio CD", 2}, {"single", "Other", 1}},
         {"single", "double"}},
        {"AUDIO CD matches nothing", "AUDIO CD", false,
         {{"double", "audio cd", 2}, {"single", "Other", 1}},
         {"single", "double"}},
        {"audio_cd matches nothing", "audio_cd", false,
         {{"double", "Audio CD", 2}, {"single", "Other", 1}},
         {"single", "double"}},
        {"ampersand and underscores", "ROCK_AND_ROLL", false,
         {{"other", "Rock Ballads", 1}, {"match", "Rock & Roll", 2}},
         {"match", "other"}},
        {"diacritics", "Cafe", false,
         {{"other", "Cafeteria", 1}, {"match", "Café", 2}},
         {"match", "other"}},
        {"full width and punctuation", "NIGHT-FERRY!", false,
         {{"other", "Night Ferry II", 1}, {"match", "Ｎｉｇｈｔ　Ｆｅｒｒｙ", 2}},
         {"match", "other"}},
        {"equal priorities keep the lookup's order", "Unrelated", false,
         {{"a", "A", 2}, {"b", "B", std::nullopt}, {"c", "C", 3}},
         {"a", "b", "c"}},
        {"ties after a leader keep their order", "Night Ferry", true,
         {{"a", "A", 1}, {"b", "B", 1}, {"previous", "P", 2, true}, {"c", "C", 1}},
         {"previous", "a", "b", "c"}},
        {"one edition", "Anything", false, {{"only", "Only", 2}}, {"only"}},
        {"no editions", "Anything", false, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The flagged entry keeps its ID even when no previous release is passed; without that
        // argument it is ranked like any other.
        const std::optional<QUuid> previous = c.withPrevious ? std::optional<QUuid>(previousRelease) : std::nullopt;
        const auto ranked = AudioCDMetadata::rankedEditions(editionsOf(c.editions), QString::fromUtf8(c.volume), previous);
        EXPECT_EQ(labels(ranked), c.expected);
    }
}

// The first edition leads by its title although the second is a single disc, so the expected order
// equals the input and editions can be compared index by index. Tracks and labels are filled in to
// show that they survive the ranking.
TEST(AudioCDMetadataRanking, OnlyReordersNeverChanges) {
    std::vector<AudioCDMetadata> editions = editionsOf({{"double", "Rock & Roll", 2}, {"single", "Other", 1}});
    editions[0].tracks = {{1, QStringLiteral("One"), QStringLiteral("X")}};
    editions[0].labels = {QStringLiteral("Label")};
    const auto ranked = AudioCDMetadata::rankedEditions(editions, QStringLiteral("Rock and Roll"), std::nullopt);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0], editions[0]);
    EXPECT_EQ(ranked[1], editions[1]);
}
