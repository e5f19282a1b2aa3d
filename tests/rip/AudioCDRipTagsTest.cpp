/*
 * Checks the list of KEY=value strings that AudioCDRip::tags() builds for one track of a plan. The
 * tests fill a plan by hand, with tracks from track() and often the release from edition(), and
 * pass one of the plan's own tracks back in. Title and artist come from that track, while album,
 * disc and release values come from the plan. Lists are compared as ordered sequences, so order
 * and omissions count as much as the values.
 */
#include "rip/AudioCDRip.h"

#include <gtest/gtest.h>

using namespace tavro;

namespace {

LocalTrack track(int number, const QString &title, const QString &artist = {}) {
    LocalTrack t;
    t.url = QStringLiteral("/Volumes/Audio CD/%1 Audio Track.aiff").arg(number);
    t.trackNumber = number;
    t.title = title;
    t.artist = artist;
    return t;
}

// Disc 2 of 3 with both dates set, so DISCTOTAL is allowed and the edition date competes with the
// first release date. The release ID has capitals and braces here, but the tag is expected in
// lower case without braces.
AudioCDMetadata edition() {
    AudioCDMetadata m;
    m.releaseID = QUuid(QStringLiteral("{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"));
    m.title = QStringLiteral("Night Ferry");
    m.artist = QStringLiteral("Harbour Lights");
    m.discNumber = 2;
    m.discCount = 3;
    m.editionDate = QStringLiteral("2001-05-04");
    m.firstReleaseDate = QStringLiteral("1999");
    return m;
}

} // namespace

TEST(AudioCDRipTags, EveryTagInItsFixedOrder) {
    AudioCDRip plan;
    plan.disc.musicBrainzID = QStringLiteral("lwHl8fGzJyLXQR33ug60E8jhf4k-");
    // The values are track numbers, not indexes: 3 marks the track at index 2.
    plan.disc.preEmphasizedTracks = {3};
    // Control and format characters vanish from a tag without a replacement: the line feed,
    // zero-width space and tab go, leaving BlueHarbour. AudioCDRip::fileName() puts dashes there
    // instead.
    plan.tracks = {track(1, QStringLiteral("One")), track(2, QStringLiteral("Two")),
                   track(3, QStringLiteral("Blue\nHar\u200Bbour\t"), QStringLiteral("Guest"))};
    plan.album = QStringLiteral("Night Ferry");
    plan.albumArtist = QStringLiteral("Harbour Lights");
    plan.metadata = edition();
    EXPECT_EQ(plan.tags(plan.tracks[2]),
              QStringList({QStringLiteral("TITLE=BlueHarbour"), QStringLiteral("ALBUM=Night Ferry"),
                           QStringLiteral("ARTIST=Guest"), QStringLiteral("ALBUMARTIST=Harbour Lights"),
                           QStringLiteral("TRACKNUMBER=3"), QStringLiteral("TRACKTOTAL=3"),
                           QStringLiteral("DISCNUMBER=2"), QStringLiteral("DISCTOTAL=3"),
                           QStringLiteral("DATE=2001-05-04"),
                           QStringLiteral("MUSICBRAINZ_DISCID=lwHl8fGzJyLXQR33ug60E8jhf4k-"),
                           QStringLiteral("MUSICBRAINZ_ALBUMID=6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                           QStringLiteral("PRE_EMPHASIS=1")}));
}

TEST(AudioCDRipTags, AbsentAndEmptyValuesAreLeftOut) {
    AudioCDRip plan;
    // The null title drops TITLE, and with neither a track artist nor an album artist ARTIST goes
    // too. TRACKTOTAL still counts both tracks.
    plan.tracks = {track(1, QString()), track(2, QStringLiteral("\n"))};
    plan.album = QStringLiteral("Night Ferry");
    EXPECT_EQ(plan.tags(plan.tracks[0]),
              QStringList({QStringLiteral("ALBUM=Night Ferry"), QStringLiteral("TRACKNUMBER=1"),
                           QStringLiteral("TRACKTOTAL=2"), QStringLiteral("DISCNUMBER=1")}));
    // Emptiness is judged before control characters are removed.
    EXPECT_EQ(plan.tags(plan.tracks[1]).first(), QStringLiteral("TITLE="));

    // The same plan is changed between calls: PRE_EMPHASIS now appears for track 1, and the
    // emptied album loses its tag.
    plan.disc.preEmphasizedTracks = {1};
    plan.album.clear();
    EXPECT_EQ(plan.tags(plan.tracks[0]),
              QStringList({QStringLiteral("TRACKNUMBER=1"), QStringLiteral("TRACKTOTAL=2"),
                           QStringLiteral("DISCNUMBER=1"), QStringLiteral("PRE_EMPHASIS=1")}));
}

TEST(AudioCDRipTags, ArtistDiscTotalAndDateRules) {
    struct Case {
        const char *name;
        QString trackArtist;
        QString albumArtist;
        std::optional<int> discCount;
        // Set in each case, so it decides the disc number and the 2 from edition() is not used.
        // DISCTOTAL is weighed against this number: count 2 with disc 3 drops it, count 3 with
        // disc 3 keeps it.
        std::optional<int> discOverride;
        // No value and an empty string differ: nullopt lets the first release date step in, an
        // empty string does not.
        std::optional<QString> editionDate;
        std::optional<QString> firstReleaseDate;
        QStringList expected; // the tags among ARTIST, ALBUMARTIST, DISCNUMBER, DISCTOTAL, DATE
    };
    const Case cases[] = {
        {"track artist wins", "Guest", "Band", 3, 2, "2001", "1999",
         {"ARTIST=Guest", "ALBUMARTIST=Band", "DISCNUMBER=2", "DISCTOTAL=3", "DATE=2001"}},
        {"album artist stands in", "", "Band", 3, 2, "2001", "1999",
         {"ARTIST=Band", "ALBUMARTIST=Band", "DISCNUMBER=2", "DISCTOTAL=3", "DATE=2001"}},
        {"no artist at all", "", "", 3, 2, "2001", "1999", {"DISCNUMBER=2", "DISCTOTAL=3", "DATE=2001"}},
        {"disc count below the disc number", "", "", 2, 3, "2001", "1999", {"DISCNUMBER=3", "DATE=2001"}},
        {"disc count equal to it", "", "", 3, 3, "2001", "1999", {"DISCNUMBER=3", "DISCTOTAL=3", "DATE=2001"}},
        {"first release date stands in", "", "", std::nullopt, 1, std::nullopt, "1971-05-14",
         {"DISCNUMBER=1", "DATE=1971-05-14"}},
        {"an empty edition date is taken, then left out", "", "", std::nullopt, 1, "", "1999", {"DISCNUMBER=1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AudioCDRip plan;
        plan.tracks = {track(1, QStringLiteral("T"), c.trackArtist)};
        plan.albumArtist = c.albumArtist;
        plan.metadata = edition();
        plan.metadata->discCount = c.discCount;
        plan.metadata->editionDate = c.editionDate;
        plan.metadata->firstReleaseDate = c.firstReleaseDate;
        plan.discNumberOverride = c.discOverride;
        QStringList picked;
        // Keys are matched from the start of the tag, so ALBUMARTIST=Band is not picked a second
        // time as ARTIST=, and the order given by tags() is kept.
        for (const QString &tag : plan.tags(plan.tracks[0]))
            for (const char *key : {"ARTIST=", "ALBUMARTIST=", "DISCNUMBER=", "DISCTOTAL=", "DATE="})
                if (tag.startsWith(QLatin1String(key)))
                    picked << tag;
        EXPECT_EQ(picked, c.expected);
    }
    // Without an edition there is no DISCTOTAL, DATE or release ID.
    AudioCDRip plain;
    plain.tracks = {track(1, QStringLiteral("T"))};
    for (const QString &tag : plain.tags(plain.tracks[0]))
        EXPECT_FALSE(tag.startsWith(QLatin1String("DISCTOTAL")) || tag.startsWith(QLatin1String("DATE"))
                     || tag.startsWith(QLatin1String("MUSICBRAINZ_ALBUMID")));
}
