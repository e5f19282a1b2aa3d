/*
 * Checks how disc lookup replies in JSON become AudioCDMetadata editions, one for each medium that
 * fits the disc. Small builders put together a medium, a release and a reply, and the tests hand
 * the bytes to one of three entry points. candidates() takes a list of releases and picks media by
 * disc ID, manualEditions() takes a single release and picks them by format, and decode() is
 * called for its errors alone. Both selecting calls also take the track numbers of the disc. On
 * malformed input candidates() returns an empty list, while the other two throw a DecodingError.
 */
#include "metadata/AudioCDMetadataDiscLookup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <numeric>

using namespace tavro;

namespace {

const QString discID = QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");
const QString otherDiscID = QStringLiteral("lwHl8fGzJyLXQR33ug60E8jhf4k-");

// Both ends are included, so numbers(1, 3) is {1, 2, 3}. `to` must not be more than one below
// `from`, or the size would go negative and wrap to a huge value.
std::vector<int> numbers(int from, int to) {
    std::vector<int> list(to - from + 1);
    std::iota(list.begin(), list.end(), from);
    return list;
}

// Each title carries its position, so a test can see whether titles stayed with their tracks after
// sorting. Order and duplicates in `positions` are kept, which allows malformed layouts.
QJsonArray songs(std::vector<int> positions) {
    QJsonArray list;
    for (int p : positions)
        list.append(QJsonObject{{"position", p}, {"title", QStringLiteral("Song %1").arg(p)}});
    return list;
}

// QJsonValue::Undefined leaves a member out, while QJsonValue::Null writes it as null, so both
// forms can be tested. An empty `discIDs` leaves out "discs" altogether. "track-count" follows
// from the positions and agrees with the track list.
QJsonObject medium(std::vector<int> positions, QJsonValue position, QJsonValue format, QStringList discIDs) {
    QJsonArray discs;
    for (const auto &d : discIDs)
        discs.append(QJsonObject{{"id", d}, {"sectors", 200000}});
    QJsonObject m{{"tracks", songs(positions)}, {"track-count", int(positions.size())}};
    if (!position.isUndefined())
        m["position"] = position;
    if (!format.isUndefined())
        m["format"] = format;
    if (!discIDs.isEmpty())
        m["discs"] = discs;
    return m;
}

// The default ID is the same on every call. Pass another one where a test has to tell two releases
// apart.
QJsonObject release(QJsonArray media, const QString &id = QStringLiteral("6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d")) {
    return QJsonObject{{"id", id},
                       {"title", "Night Ferry"},
                       {"artist-credit", QJsonArray{QJsonObject{{"name", "Harbour Lights"}, {"joinphrase", ""}}}},
                       {"media", media}};
}

// Wraps releases in the form that candidates() reads. The top-level "id" is the disc searched for,
// whatever the media inside list.
QByteArray reply(QJsonArray releases) {
    return QJsonDocument(QJsonObject{{"releases", releases}, {"id", discID}}).toJson(QJsonDocument::Compact);
}
// Serialises an object without a wrapper, as manualEditions() expects a bare release.
QByteArray bytes(QJsonObject object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

std::vector<int> discNumbers(const std::vector<AudioCDMetadata> &editions) {
    std::vector<int> list;
    for (const auto &e : editions)
        list.push_back(e.discNumber);
    return list;
}

} // namespace

TEST(AudioCDMetadataDiscLookup, BuildsEveryFieldOfAnEdition) {
    // The sample mixes stray spaces, repeated labels, null members and unsorted tracks. The wanted
    // disc is listed first but has position 2, so taking the list index for the disc number would
    // be noticed.
    const QByteArray json = R"({
      "id": "Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-", "sectors": 210000,
      "releases": [{
        "id": "6F1E2C3D-4B5A-4978-8C6D-5E4F3A2B1C0D",
        "title": "Night Ferry ",
        "barcode": " 0123456789012\n", "date": " 1999-03-01", "country": "GB ", "disambiguation": null,
        "status": "Official", "packaging": "Jewel Case",
        "label-info": [
          {"label": {"name": " Pier Records", "id": "x"}, "catalog-number": "PIER 7 "},
          {"label": {"name": "Pier Records "}, "catalog-number": "PIER 7"},
          {"label": null, "catalog-number": "ALT-2"},
          {"catalog-number": "  "},
          {"label": {"name": "Atoll"}}
        ],
        "artist-credit": [{"name": "Harbour Lights", "joinphrase": " & "}, {"name": "The Gulls"}],
        "release-group": {"id": "a1b2c3d4-e5f6-4789-9abc-def012345678", "first-release-date": " 1971 "},
        "media": [
          {"position": 2, "format": "CD", "discs": [{"id": "Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-"}],
           "tracks": [
             {"position": 2, "title": "Open Water", "artist-credit": [{"name": "Harbour Lights"}, {"name": " feat. Gull", "joinphrase": " "}]},
             {"position": 1, "title": "Departure", "artist-credit": [{"name": "  ", "joinphrase": "\n"}]},
             {"position": 3, "title": "Landfall"}
           ]},
          {"position": 1, "format": "CD", "discs": [{"id": "lwHl8fGzJyLXQR33ug60E8jhf4k-"}], "tracks": []}
        ]
      }]
    })";
    const auto editions = AudioCDMetadata::candidates(json, discID, {1, 2, 3});
    ASSERT_EQ(editions.size(), 1u);
    const AudioCDMetadata &e = editions[0];
    EXPECT_EQ(e.releaseID, QUuid(QStringLiteral("6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d")));
    EXPECT_EQ(e.title, QStringLiteral("Night Ferry ")); // as given
    // Each name is followed by its join phrase: "Harbour Lights" + " & " + "The Gulls". The last
    // credit has no phrase, which counts as empty.
    EXPECT_EQ(e.artist, QStringLiteral("Harbour Lights & The Gulls"));
    // Unlike the title, this text loses its outer white space, here a leading space and a trailing
    // line break.
    EXPECT_EQ(e.barcode, QStringLiteral("0123456789012"));
    ASSERT_EQ(e.tracks.size(), 3u);
    // The track's credit joins to nothing but white space, so the release artist takes its place.
    // This track stood second in the reply and comes first by position.
    EXPECT_EQ(e.tracks[0], (AudioCDMetadata::Track{1, QStringLiteral("Departure"), QStringLiteral("Harbour Lights & The Gulls")}));
    // The parts are joined before trimming: the space in front of "feat." survives as a separator,
    // and the one from the last join phrase goes.
    EXPECT_EQ(e.tracks[1], (AudioCDMetadata::Track{2, QStringLiteral("Open Water"), QStringLiteral("Harbour Lights feat. Gull")}));
    // This track has no credit at all and gets the release artist as well.
    EXPECT_EQ(e.tracks[2].artist, QStringLiteral("Harbour Lights & The Gulls"));
    EXPECT_EQ(e.releaseGroupID, QUuid(QStringLiteral("a1b2c3d4-e5f6-4789-9abc-def012345678")));
    EXPECT_EQ(e.firstReleaseDate, QStringLiteral("1971"));
    EXPECT_EQ(e.editionDate, QStringLiteral("1999-03-01"));
    EXPECT_EQ(e.country, QStringLiteral("GB"));
    // " Pier Records" and "Pier Records " become equal once trimmed and are kept once. The null
    // label adds nothing, and "Atoll" moves to the front although it came last, so the list is
    // sorted.
    EXPECT_EQ(e.labels, (QStringList{QStringLiteral("Atoll"), QStringLiteral("Pier Records")}));
    // The same treatment as for labels: "PIER 7 " and "PIER 7" merge, the blank number is dropped
    // and "ALT-2" sorts first. An entry without a label still contributes its number.
    EXPECT_EQ(e.catalogNumbers, (QStringList{QStringLiteral("ALT-2"), QStringLiteral("PIER 7")}));
    EXPECT_EQ(e.discNumber, 2);
    EXPECT_EQ(e.discCount, 2);
}

TEST(AudioCDMetadataDiscLookup, BlankOptionalTextsBecomeAbsent) {
    QJsonObject r = release(QJsonArray{medium(numbers(1, 2), QJsonValue::Undefined, QJsonValue::Undefined, {discID})});
    r["barcode"] = "   ";
    r["country"] = "";
    r["date"] = "\t";
    // Only the date is blank. The valid ID beside it must survive, so a blank text empties its own
    // field and not the whole group.
    r["release-group"] = QJsonObject{{"id", "a1b2c3d4-e5f6-4789-9abc-def012345678"}, {"first-release-date", ""}};
    const auto editions = AudioCDMetadata::candidates(reply({r}), discID, numbers(1, 2));
    ASSERT_EQ(editions.size(), 1u);
    EXPECT_FALSE(editions[0].barcode);
    EXPECT_FALSE(editions[0].country);
    EXPECT_FALSE(editions[0].editionDate);
    EXPECT_FALSE(editions[0].firstReleaseDate);
    EXPECT_TRUE(editions[0].releaseGroupID);
    // A medium without a position: disc 1 of an unknown count; only one cover address.
    EXPECT_EQ(editions[0].discNumber, 1);
    EXPECT_FALSE(editions[0].discCount);
    EXPECT_TRUE(editions[0].labels.isEmpty());
}

TEST(AudioCDMetadataDiscLookup, MediaAreMatchedOneByOneToTheDiscLayout) {
    // With a disc ID, a medium must list it; its format does not matter.
    QJsonArray media{
        medium({3, 1, 2}, 1, "Vinyl", {discID}),                // listed, tracks out of order: matches
        medium(numbers(1, 3), 2, "CD", {otherDiscID}),          // another disc ID
        medium(numbers(1, 3), 3, "CD", {}),                     // no disc IDs
        medium(numbers(1, 4), 4, "CD", {discID}),               // listed, other layout
        medium({1, 2, 2}, 5, "CD", {discID}),                   // listed, positions differ
        medium(numbers(1, 3), 0, QJsonValue::Null, {otherDiscID, discID}), // listed second, position 0
    };
    const auto editions = AudioCDMetadata::candidates(reply({release(media)}), discID, numbers(1, 3));
    // The first and the last medium match. The last has position 0, which is reported as disc 1,
    // hence two ones.
    EXPECT_EQ(discNumbers(editions), (std::vector<int>{1, 1}));
    ASSERT_EQ(editions.size(), 2u);
    EXPECT_EQ(editions[0].tracks[0].title, QStringLiteral("Song 1"));
    EXPECT_EQ(editions[0].tracks[2].position, 3);
    // All six media count towards the total, including the four that did not match.
    EXPECT_EQ(editions[1].discCount, 6);
    // Without a disc ID this call finds nothing, not even the CD with three tracks that lists no
    // IDs.
    EXPECT_TRUE(AudioCDMetadata::candidates(reply({release(media)}), std::nullopt, numbers(1, 3)).empty());

    // Twelve tracks match only a disc of twelve.
    QJsonArray twelve{medium(numbers(1, 12), 1, "CD", {discID})};
    EXPECT_EQ(AudioCDMetadata::candidates(reply({release(twelve)}), discID, numbers(1, 12)).size(), 1u);
    EXPECT_TRUE(AudioCDMetadata::candidates(reply({release(twelve)}), discID, numbers(1, 11)).empty());
    EXPECT_TRUE(AudioCDMetadata::candidates(reply({release(twelve)}), discID, numbers(1, 13)).empty());

    // Releases in reply order, media in media order.
    const QString second = QStringLiteral("00000000-0000-4000-8000-000000000002");
    // The first release lists disc 2 before disc 1, and candidates() keeps it that way, giving 2,
    // 1 and then the second release's 1. manualEditions() sorts instead.
    const auto both = AudioCDMetadata::candidates(
        reply({release({medium(numbers(1, 3), 2, "CD", {discID}), medium(numbers(1, 3), 1, "CD", {discID})}),
               release({medium(numbers(1, 3), 1, "CD", {discID})}, second)}),
        discID, numbers(1, 3));
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(discNumbers(both), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(both[2].releaseID, QUuid(second));
}

TEST(AudioCDMetadataDiscLookup, ReleaseLookupKeepsCDMediaByDiscNumber) {
    // A missing or null format is accepted like a CD, and "cd" shows that case does not matter.
    // For these two without text the trace below is blank.
    struct Case {
        QJsonValue format;
        bool matches;
    } formats[] = {{"CD", true},         {"Enhanced CD", true},   {"HDCD", true},  {"SACD", true},
                   {"CD-R", true},       {"cd", true},            {QJsonValue::Undefined, true},
                   {QJsonValue::Null, true}, {"Vinyl", false},    {"Digital Media", false}};
    for (const auto &c : formats) {
        SCOPED_TRACE(c.format.toString().toStdString());
        // The medium lists no disc IDs, which would rule it out in candidates(). Here the format
        // decides.
        const auto editions =
            AudioCDMetadata::manualEditions(bytes(release({medium(numbers(1, 2), 1, c.format, {})})), numbers(1, 2));
        EXPECT_EQ(editions.size(), c.matches ? 1u : 0u);
    }

    // Second CD listed first comes out second; the vinyl medium still counts towards the disc count.
    const auto editions = AudioCDMetadata::manualEditions(
        bytes(release({medium(numbers(1, 2), 2, "CD", {}), medium(numbers(1, 2), 3, "Vinyl", {}),
                       medium(numbers(1, 2), 1, "CD", {}), medium(numbers(1, 2), 4, "CD", {})})),
        numbers(1, 2));
    EXPECT_EQ(discNumbers(editions), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(editions[0].discCount, 4);
    // The object has a numeric ID and lacks the other members. The caller gets an exception here,
    // so a bad reply can be told from a release with no fitting medium.
    EXPECT_THROW(AudioCDMetadata::manualEditions("{\"id\": 1}", numbers(1, 2)), AudioCDMetadata::DiscLookup::DecodingError);
}

TEST(AudioCDMetadataDiscLookup, OneMalformedValueSpoilsTheWholeReply) {
    const QJsonObject good = release({medium(numbers(1, 2), 1, "CD", {discID})});
    // Puts the changed release behind an intact one. A decoder that merely skipped the bad entry
    // would still return one edition, so an empty result proves that the whole reply was dropped.
    auto with = [&](std::function<void(QJsonObject &)> change) {
        QJsonObject bad = good;
        change(bad);
        return reply({good, bad});
    };
    // Qt's JSON getters return copies, so the changed medium has to be put back into the array and
    // the array back into the release. Without both steps the release would stay unchanged. Only
    // the first medium is touched.
    auto setMedium = [](QJsonObject &r, const QString &key, QJsonValue value) {
        QJsonArray media = r["media"].toArray();
        QJsonObject m = media[0].toObject();
        m[key] = value;
        media[0] = m;
        r["media"] = media;
    };
    // IDs must have the plain hyphenated form. The case with braces matters because QUuid itself
    // parses that form, so handing the text to it would not be enough. The last three entries
    // replace the whole reply and fail before any release is looked at.
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"missing title", with([](QJsonObject &r) { r.remove("title"); })},
        {"null title", with([](QJsonObject &r) { r["title"] = QJsonValue::Null; })},
        {"numeric barcode", with([](QJsonObject &r) { r["barcode"] = 123; })},
        {"id in braces", with([](QJsonObject &r) { r["id"] = "{6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d}"; })},
        {"id without hyphens", with([](QJsonObject &r) { r["id"] = "6f1e2c3d4b5a49788c6d5e4f3a2b1c0d"; })},
        {"id with a stray letter", with([](QJsonObject &r) { r["id"] = "6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0g"; })},
        {"group id not a UUID", with([](QJsonObject &r) { r["release-group"] = QJsonObject{{"id", "none"}}; })},
        {"missing artist credit", with([](QJsonObject &r) { r.remove("artist-credit"); })},
        {"credit without name", with([](QJsonObject &r) { r["artist-credit"] = QJsonArray{QJsonObject{}}; })},
        {"media not a list", with([](QJsonObject &r) { r["media"] = QJsonObject{}; })},
        {"label without name", with([](QJsonObject &r) { r["label-info"] = QJsonArray{QJsonObject{{"label", QJsonObject{}}}}; })},
        {"fractional position", with([&](QJsonObject &r) { setMedium(r, "position", 1.5); })},
        {"text position", with([&](QJsonObject &r) { setMedium(r, "position", "1"); })},
        {"disc without id", with([&](QJsonObject &r) { setMedium(r, "discs", QJsonArray{QJsonObject{}}); })},
        {"track without position", with([&](QJsonObject &r) { setMedium(r, "tracks", QJsonArray{QJsonObject{{"title", "x"}}}); })},
        {"missing releases", bytes(QJsonObject{{"release-count", 0}})},
        {"not JSON", "<html>busy</html>"},
        {"not an object", "[]"},
    };
    // The control for the loop: two intact releases give two editions, although they share an ID,
    // so nothing is merged and the empty results below come from the malformed values.
    EXPECT_EQ(AudioCDMetadata::candidates(reply({good, good}), discID, numbers(1, 2)).size(), 2u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(AudioCDMetadata::candidates(c.bytes, discID, numbers(1, 2)).empty());
        // The same bytes go through the decoder directly, which shows that the empty list stands
        // for a decoding error and not for a reply without a match.
        EXPECT_THROW(AudioCDMetadata::DiscLookup::decode(c.bytes), AudioCDMetadata::DiscLookup::DecodingError);
    }

    // Optional members may be null; an upper-case UUID and an integral 2.0 are fine.
    QJsonObject relaxed = good;
    relaxed["id"] = "6F1E2C3D-4B5A-4978-8C6D-5E4F3A2B1C0D";
    relaxed["label-info"] = QJsonValue::Null;
    relaxed["release-group"] = QJsonValue::Null;
    relaxed["country"] = QJsonValue::Null;
    setMedium(relaxed, "position", 2.0);
    // The count may be null because the tracks listed in the medium still show the layout {1, 2}.
    setMedium(relaxed, "track-count", QJsonValue::Null);
    const auto editions = AudioCDMetadata::candidates(reply({relaxed}), discID, numbers(1, 2));
    ASSERT_EQ(editions.size(), 1u);
    // The position is taken as given, even though the release has just one medium.
    EXPECT_EQ(editions[0].discNumber, 2);
    EXPECT_FALSE(editions[0].releaseGroupID);
}
