/*
 * Checks when a RipLibrary may rip, when it starts a rip by itself, what that rip would carry and
 * what status it reports otherwise. Most tests build a Library in which everything but the
 * automatic setting is in place, disturb it through setters, and then read canRip(),
 * automaticRequest(), autoRipStatus() or began(). Where a rip may begin, the disturbance comes
 * first and setAutoRipEnabled(true) last, because assigning the setting is what triggers the
 * decision. A rip that did begin is cancelled and waited for when the Library goes out of scope.
 * Two further tests check editionTracks() and releaseYear(), on which the tracks shown by the
 * Library depend.
 */
#include "library/RipLibrary.h"

#include "common/Async.h"
#include "common/Digest.h"
#include "common/Text.h"

#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace tavro;

namespace {

// Two distinct releases: the first belongs to the edition shown by default, the second to a rival
// edition or to an edition ID that matches nothing listed.
const QUuid kRelease = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
const QUuid kOtherRelease = QUuid::fromString(QStringLiteral("0b1f6d5e-2a6b-4a43-9d77-0d0e6ad0c0a1"));

// Builds a disc of three tracks numbered from 1, lasting 60, 120 and 180 seconds. Its own titles,
// such as "Track 2", differ from the edition's, so a test can tell from a track whether the
// edition's details were applied.
AudioCDDisc makeDisc(const QString &volume = QStringLiteral("/media/cd")) {
    AudioCDDisc disc;
    disc.id.volume = volume;
    // Derived from the volume, so discs made for different volumes differ in both parts of their
    // identity, while two calls with the same volume give equal discs.
    disc.id.tableOfContents = Digest::sha256(volume.toUtf8());
    disc.title = QStringLiteral("AUDIO_CD");
    disc.musicBrainzID = QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");
    disc.allAudioTracksAvailable = true;
    for (int number = 1; number <= 3; ++number) {
        LocalTrack track;
        track.url = volume + QStringLiteral("/%1 Audio Track.aiff").arg(number);
        track.trackNumber = number;
        track.title = QStringLiteral("Track %1").arg(number);
        track.duration = 60.0 * number;
        track.audioCD = disc.id;
        disc.tracks.push_back(track);
    }
    return disc;
}

// Builds an edition whose tracks match the positions of makeDisc(). Editions made for different
// releases differ in the release ID alone, so they agree on all credits until a test changes one.
// Track 2 has an artist of its own, which keeps track artists distinct from the album artist.
AudioCDMetadata makeEdition(QUuid release = kRelease) {
    AudioCDMetadata edition;
    edition.releaseID = release;
    edition.title = QStringLiteral("Rivers & Stones");
    edition.artist = QStringLiteral("The Band");
    edition.discNumber = 1;
    edition.discCount = 1;
    edition.editionDate = QStringLiteral("2003-05-12");
    edition.catalogNumbers = {QStringLiteral("CAT 1")};
    edition.tracks = {{1, QStringLiteral("Spring"), QStringLiteral("The Band")},
                      {2, QStringLiteral("Summer"), QStringLiteral("The Band feat. Guest")},
                      {3, QStringLiteral("Autumn"), QStringLiteral("The Band")}};
    return edition;
}

// Owns a library together with what it runs on. The order of the members matters: the folder and
// settings come first because the later initialisers use them, and members are destroyed in
// reverse, so the library goes before its settings and the temporary folder.
struct Library {
    test::TempDir dir;
    std::shared_ptr<QSettings> settings =
        std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    // Stands in for ejecting, so that no test touches a real drive; it reports false at once.
    RipLibrary::EjectFunction noEject = [](AudioCDIdentity) -> Task<bool> { co_return false; };
    RipLibrary lib{settings, dir.file(QStringLiteral("data")), noEject};
    AudioCDDisc disc = makeDisc();

    // A recognised disc whose details show its top-ranked edition unedited, after start-up, with a
    // destination: everything an automatic rip waits for, except the setting itself.
    explicit Library(std::vector<AudioCDMetadata> editions = {makeEdition()}) {
        // The setters below run while the automatic setting has not been switched on, so building
        // the fixture begins no rip. The test decides when one may start.
        lib.setDestination(dir.file(QStringLiteral("Music")));
        lib.setReadyForAutoRip(true);
        lib.setScanning(false);
        lib.setDiscs({disc});
        lib.setDisc(disc);
        lib.setEditions(editions);
        // The first edition counts as the top-ranked one, so its details are the ones shown. The
        // list must not be empty, since front() of an empty vector is undefined.
        const AudioCDMetadata &first = editions.front();
        lib.setEditionID(first.releaseID);
        lib.setAlbum(first.title);
        lib.setArtist(first.artist);
        lib.setDiscNumber(first.discNumber);
        // The tracks come from the library's own conversion, not from literals, so they carry the
        // release ID, catalogue numbers and year that an unedited selection has. The disc's plain
        // tracks would count as edited and yield no plan.
        lib.setTracks(RipLibrary::editionTracks(disc.tracks, first));
    }
    // Drains rips before the members are destroyed. The body of a destructor runs ahead of member
    // destruction, so the library, its settings and the folder are still usable here.
    ~Library() {
        // A rip that began runs until it ends; the library must outlive it. The end of every rip
        // reconsiders automatic ripping, so a broken once-per-insertion rule would begin rip after
        // rip: that fails here, the setting is switched off, and every wait is bounded.
        for (int ended = 0; lib.operation(); ++ended) {
            // Pass 0 is the rip a test may have started on purpose, so only a second operation is
            // an error. Testing for exactly 1 reports the failure once, however many passes
            // follow.
            if (ended == 1) {
                ADD_FAILURE() << "another automatic rip of the same insertion began";
                lib.setAutoRipEnabled(false);
            }
            lib.cancel();
            // A copy, because the loop below runs events, during which the library may replace or
            // clear its operation; a reference into it could then dangle.
            const TaskHandle<> handle = *lib.operation();
            QDeadlineTimer deadline(std::chrono::seconds(60));
            // Waits by running the event loop in slices of at most 10 ms instead of blocking, so
            // that work posted to this thread can still go ahead while the rip winds down.
            while (!handle.isFinished()) {
                if (deadline.hasExpired()) {
                    // The library cannot be destroyed under a running rip: end the test program.
                    std::fprintf(stderr, "A rip did not end within 60 seconds of its cancellation.\n");
                    std::abort();
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
            // Runs what is still pending after the task finished, before the loop condition looks
            // at operation() again.
            QCoreApplication::processEvents();
        }
    }
    // Needs both signs. A recorded attempt alone may come from insertAutoRipAttempt(), and a busy
    // library alone may come from setBusy(), so neither proves that an automatic rip of this disc
    // started.
    bool began() const { return lib.autoRipAttempts().count(disc.id) && lib.busy(); }
};

} // namespace

// Breaks one condition of canRip() per case, starting from a library where all hold. A running
// cover download is the exception that leaves it true, unlike for automatic ripping. The blank
// album mixes a space, a line feed, a tab and U+2003, so trimming ASCII spaces alone would not be
// enough.
TEST(RipLibraryCanRip, EveryConditionMustHold) {
    struct Case {
        const char *name;
        std::function<void(RipLibrary &)> change;
        bool expected;
    };
    const std::vector<Case> cases{
        {"all hold", [](RipLibrary &) {}, true},
        {"a cover download does not block it", [](RipLibrary &lib) { lib.setLoadingArtwork(true); }, true},
        {"busy", [](RipLibrary &lib) { lib.setBusy(true); }, false},
        {"scanning", [](RipLibrary &lib) { lib.setScanning(true); }, false},
        {"a lookup runs", [](RipLibrary &lib) { lib.setLookupAttempt(2); }, false},
        {"no destination", [](RipLibrary &lib) { lib.setDestination(std::nullopt); }, false},
        {"no disc", [](RipLibrary &lib) { lib.setDisc(std::nullopt); }, false},
        {"a track file missing",
         [](RipLibrary &lib) {
             // Changes a copy and assigns it back, so only the availability flag differs and the
             // disc keeps its identity and tracks.
             AudioCDDisc disc = *lib.disc();
             disc.allAudioTracksAvailable = false;
             lib.setDisc(disc);
         },
         false},
        {"no tracks", [](RipLibrary &lib) { lib.setTracks({}); }, false},
        {"a blank album", [](RipLibrary &lib) { lib.setAlbum(QStringLiteral(" \n\t\u2003")); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh library for each case keeps one case's change from leaking into the next.
        Library library;
        c.change(library.lib);
        EXPECT_EQ(library.lib.canRip(), c.expected);
    }
}

// Covers the conditions of an automatic rip, which go beyond canRip(): start-up must be over, no
// chosen destination may be under scan, no cover may be loading, the disc must be listed and
// untried, and its details must be unedited.
TEST(RipLibraryAutoRip, BeginsOnlyWhenEveryConditionHolds) {
    struct Case {
        const char *name;
        std::function<void(RipLibrary &)> change;
        bool begins;
    };
    const std::vector<Case> cases{
        {"all hold", [](RipLibrary &) {}, true},
        {"start-up not finished", [](RipLibrary &lib) { lib.setReadyForAutoRip(false); }, false},
        {"a chosen destination is being scanned", [](RipLibrary &lib) { lib.setScanningDestination(true); }, false},
        {"a disc scan runs", [](RipLibrary &lib) { lib.setScanning(true); }, false},
        {"a lookup runs", [](RipLibrary &lib) { lib.setLookupAttempt(1); }, false},
        {"a cover download runs", [](RipLibrary &lib) { lib.setLoadingArtwork(true); }, false},
        {"no destination", [](RipLibrary &lib) { lib.setDestination(std::nullopt); }, false},
        {"the disc is no longer listed", [](RipLibrary &lib) { lib.setDiscs({makeDisc(QStringLiteral("/media/other"))}); },
         false},
        {"the disc was ripped or tried in this insertion",
         [](RipLibrary &lib) { lib.insertAutoRipAttempt(lib.disc()->id); }, false},
        {"the album was edited", [](RipLibrary &lib) { lib.setAlbum(lib.album() + QLatin1Char('!')); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        // Comes before the setting is switched on. The other way round, the rip would begin while
        // all conditions still held, and the change would arrive too late.
        c.change(library.lib);
        library.lib.setAutoRipEnabled(true); // every assignment of the setting reconsiders
        EXPECT_EQ(library.began(), c.begins);
        if (!c.begins) {
            // began() is also false when a rip runs without a recorded attempt, so the absence of
            // a rip is checked separately.
            EXPECT_FALSE(library.lib.busy());
            EXPECT_FALSE(library.lib.operation() && library.lib.ripping());
        }
    }
}

// First asks for a rip with the setting off, which must leave both the attempts and the status
// empty, then switches it on and asks again while the first rip is under way.
TEST(RipLibraryAutoRip, NothingBeginsWithTheSettingOffAndOnlyOncePerInsertion) {
    Library library;
    library.lib.considerAutoRip();
    EXPECT_FALSE(library.began());
    EXPECT_EQ(library.lib.autoRipStatus(), std::nullopt);

    library.lib.setAutoRipEnabled(true);
    ASSERT_TRUE(library.began());
    // Busy at once: an immediate second consideration begins nothing more.
    const auto operation = library.lib.operation();
    // A copy taken before the second call, so the comparison below would notice an attempt added
    // by it.
    const RipLibrary::IdentitySet attempts = library.lib.autoRipAttempts();
    library.lib.considerAutoRip();
    EXPECT_EQ(library.lib.autoRipAttempts(), attempts);
    // Presence is compared first, because the tokens can be read only when both operations exist.
    // Equal tokens then show that the running operation is the same one, not a replacement.
    ASSERT_EQ(library.lib.operation().has_value(), operation.has_value());
    if (operation) {
        EXPECT_EQ(library.lib.operation()->token(), operation->token());
    }
}

// The disc's attempt is recorded without any rip running. The recorded attempt alone must hold
// back the automatic rip, and the status then asks for the next disc instead of a review.
TEST(RipLibraryAutoRip, AManualRipUsesUpTheInsertionsAttempt) {
    Library library;
    library.lib.insertAutoRipAttempt(library.disc.id); // what any rip's beginning does
    library.lib.setAutoRipEnabled(true);
    EXPECT_FALSE(library.began());
    EXPECT_EQ(library.lib.autoRipStatus(), QStringLiteral("Insert the next audio CD."));
}

TEST(RipLibraryAutoRip, EditingStopsThePlanAndTypingTheTitleBackRestoresIt) {
    Library library;
    RipLibrary &lib = library.lib;
    // The plan exists although the setting is still off: automaticRequest() judges the shown
    // details, not whether ripping is enabled.
    ASSERT_TRUE(lib.automaticRequest(library.disc));

    // Drops the final "s", so the album no longer equals the edition's title.
    lib.setAlbum(QStringLiteral("Rivers & Stone"));
    EXPECT_FALSE(lib.automaticRequest(library.disc));
    lib.setAutoRipEnabled(true);
    EXPECT_FALSE(library.began());
    EXPECT_EQ(lib.autoRipStatus(), QStringLiteral("Review the CD details and click Rip CD."));

    // Editing itself reconsiders nothing; the next event does.
    lib.setAlbum(QStringLiteral("Rivers & Stones"));
    EXPECT_FALSE(library.began());
    // With the title back, nothing stands in the way any more, so there is no reason to report,
    // even though no rip has begun yet.
    EXPECT_EQ(lib.autoRipStatus(), std::nullopt);
    lib.considerAutoRip();
    EXPECT_TRUE(library.began());
}

// A plan requires the shown details to equal what the first edition gives. Spacing, letter case
// and a single track field all count as edits. The setting stays off here, so only the plan is
// examined and no rip starts.
TEST(RipLibraryAutomaticRequest, OnlyTheUneditedTopRankedEdition) {
    struct Case {
        const char *name;
        std::function<void(RipLibrary &, const AudioCDDisc &)> change;
        bool planned;
    };
    const std::vector<Case> cases{
        {"unedited", [](RipLibrary &, const AudioCDDisc &) {}, true},
        {"the album in another Unicode normal form",
         [](RipLibrary &lib, const AudioCDDisc &) { lib.setAlbum(Text::nfd(QStringLiteral("Rivers & Stones"))); }, true},
        {"found by the manual search", [](RipLibrary &lib, const AudioCDDisc &) { lib.setManuallyMatchedEdition(true); },
         false},
        {"no editions", [](RipLibrary &lib, const AudioCDDisc &) { lib.setEditions({}); }, false},
        {"no edition shown", [](RipLibrary &lib, const AudioCDDisc &) { lib.setEditionID(std::nullopt); }, false},
        {"another edition shown", [](RipLibrary &lib, const AudioCDDisc &) { lib.setEditionID(kOtherRelease); }, false},
        {"the album trimmed differently",
         [](RipLibrary &lib, const AudioCDDisc &) { lib.setAlbum(QStringLiteral("Rivers & Stones ")); }, false},
        {"the album in other letter case",
         [](RipLibrary &lib, const AudioCDDisc &) { lib.setAlbum(QStringLiteral("rivers & stones")); }, false},
        {"the artist edited", [](RipLibrary &lib, const AudioCDDisc &) { lib.setArtist(QStringLiteral("Band")); }, false},
        {"the disc number edited", [](RipLibrary &lib, const AudioCDDisc &) { lib.setDiscNumber(2); }, false},
        {"a track title edited",
         [](RipLibrary &lib, const AudioCDDisc &) {
             // Edits one track in a copy of the list; index 1 is track number 2, "Summer".
             RipLibrary::Tracks tracks = lib.tracks();
             tracks[1].title = QStringLiteral("Summer!");
             lib.setTracks(tracks);
         },
         false},
        {"a track's year removed",
         [](RipLibrary &lib, const AudioCDDisc &) {
             RipLibrary::Tracks tracks = lib.tracks();
             // The fixture's year is 2003, taken from the edition date "2003-05-12". Removing it
             // leaves titles and artists intact, which shows that whole tracks are compared, not
             // just the visible text.
             tracks[0].releaseYear.reset();
             lib.setTracks(tracks);
         },
         false},
        {"the disc's own tracks", [](RipLibrary &lib, const AudioCDDisc &disc) { lib.setTracks(disc.tracks); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        c.change(library.lib, library.disc);
        EXPECT_EQ(library.lib.automaticRequest(library.disc).has_value(), c.planned);
    }
}

// Follows a plan through three degrees of certainty: one edition, several that agree, and several
// that disagree.
TEST(RipLibraryAutomaticRequest, ThePlanAndItsCover) {
    // One edition: the plan carries it and the shown cover.
    {
        Library library;
        library.lib.setArtwork(library.dir.file(QStringLiteral("cover.jpg")));
        const auto plan = library.lib.automaticRequest(library.disc);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->album, QStringLiteral("Rivers & Stones"));
        EXPECT_EQ(plan->albumArtist, QStringLiteral("The Band"));
        // Compared with a freshly built edition, so the plan must carry all its details and not
        // just the release ID.
        EXPECT_EQ(plan->metadata, makeEdition());
        EXPECT_EQ(plan->artwork, library.dir.file(QStringLiteral("cover.jpg")));
        EXPECT_EQ(plan->tracks, library.lib.tracks());
        EXPECT_EQ(plan->disc, library.disc);
    }
    // Two editions that agree on the credits: no cover goes with the plan.
    {
        // The two editions differ only in release ID. The credits are therefore certain and a plan
        // exists, but which release the disc is remains open, so neither edition details nor a
        // cover are attached.
        Library library({makeEdition(), makeEdition(kOtherRelease)});
        library.lib.setArtwork(library.dir.file(QStringLiteral("cover.jpg")));
        const auto plan = library.lib.automaticRequest(library.disc);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->artwork, std::nullopt);
        EXPECT_EQ(plan->metadata, std::nullopt);
    }
    // Editions whose track credits disagree: no plan.
    {
        AudioCDMetadata other = makeEdition(kOtherRelease);
        // Track 3 is "Autumn" in the shown edition and "Winter" in the other. The shown details
        // are unedited, so the disagreement alone is what prevents the plan.
        other.tracks[2].title = QStringLiteral("Winter");
        Library library({makeEdition(), other});
        EXPECT_FALSE(library.lib.automaticRequest(library.disc));
        library.lib.setAutoRipEnabled(true);
        EXPECT_FALSE(library.began());
        EXPECT_EQ(library.lib.autoRipStatus(), QStringLiteral("Review the CD details and click Rip CD."));
    }
}

// Edition tracks are matched by position, not by their place in the list, and a disc track without
// a match stays untouched.
TEST(RipLibraryEditionTracks, AppliesTheMatchingEditionTracks) {
    AudioCDDisc disc = makeDisc();
    AudioCDMetadata edition = makeEdition();
    edition.discNumber = 2;
    edition.catalogNumbers.clear();
    // Leaves positions 1 and 3, and the next line adds 9. "Autumn" now sits at index 1, so
    // matching by index would wrongly give it to track 2.
    edition.tracks.erase(edition.tracks.begin() + 1); // no position 2
    edition.tracks.push_back({9, QStringLiteral("Bonus"), QStringLiteral("X")});

    const RipLibrary::Tracks tracks = RipLibrary::editionTracks(disc.tracks, edition);
    // Still the disc's three tracks: the edition's position 9 has no counterpart and adds nothing.
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[1], disc.tracks[1]); // unmatched: the disc's own
    for (size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(i);
        // Starts from the disc's own track, so the comparison also requires the file, number,
        // duration and disc identity to be kept.
        LocalTrack expected = disc.tracks[i];
        expected.title = i == 0 ? QStringLiteral("Spring") : QStringLiteral("Autumn");
        expected.artist = QStringLiteral("The Band");
        expected.discNumber = 2;
        expected.musicBrainzReleaseID = kRelease;
        expected.catalogNumbers = QStringList(); // present, even empty
        // Taken from the edition date "2003-05-12" that makeEdition() sets.
        expected.releaseYear = 2003;
        EXPECT_EQ(tracks[i], expected);
    }
}

// The edition date is preferred and the first release date is used only when there is none: "19xx"
// gives no year even though "1999" stands beside it. Four characters are cut before reading, so
// "+199-1" becomes "+199" and gives 199, while "-12-" is no number. A shorter "199" is read whole;
// leading spaces and full-width digits are refused.
TEST(RipLibraryEditionTracks, ReleaseYearFromTheFirstFourCharacters) {
    struct Case {
        std::optional<QString> editionDate;
        std::optional<QString> firstReleaseDate;
        std::optional<int> year;
    };
    const std::vector<Case> cases{
        {QStringLiteral("2003-05-12"), QStringLiteral("1999"), 2003},
        {std::nullopt, QStringLiteral("1999-01"), 1999},
        {QStringLiteral("199"), std::nullopt, 199},
        {QStringLiteral("19xx"), QStringLiteral("1999"), std::nullopt},
        {QStringLiteral(""), QStringLiteral("1999"), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("+199-1"), std::nullopt, 199},
        {QStringLiteral("-12-"), std::nullopt, std::nullopt},
        {QStringLiteral("-"), std::nullopt, std::nullopt},
        {QStringLiteral(" 199"), std::nullopt, std::nullopt},
        {QStringLiteral("２００３"), std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.editionDate.value_or(QStringLiteral("(none)")).toStdString());
        AudioCDMetadata edition = makeEdition();
        edition.editionDate = c.editionDate;
        edition.firstReleaseDate = c.firstReleaseDate;
        EXPECT_EQ(RipLibrary::releaseYear(edition), c.year);
    }
}

// Some cases set several obstacles at once to fix which message wins: a missing destination comes
// before a missing disc and a running scan, and a used-up insertion before a running lookup.
TEST(RipLibraryAutoRipStatus, SaysWhyNoAutomaticRipStarts) {
    struct Case {
        const char *name;
        std::function<void(RipLibrary &)> change;
        std::optional<QString> status;
    };
    // Shared by the disc scan, start-up and destination scan cases, which the status does not tell
    // apart.
    const QString ready = QStringLiteral("Getting ready…");
    const std::vector<Case> cases{
        {"setting off", [](RipLibrary &lib) { lib.setAutoRipEnabled(false); }, std::nullopt},
        {"busy", [](RipLibrary &lib) { lib.setBusy(true); }, std::nullopt},
        {"no destination, no disc",
         [](RipLibrary &lib) {
             // Three obstacles together; only the missing folder may be reported.
             lib.setDestination(std::nullopt);
             lib.setDisc(std::nullopt);
             lib.setScanning(true);
         },
         QStringLiteral("Choose a folder to enable automatic ripping.")},
        {"first disc scan", [](RipLibrary &lib) { lib.setScanning(true); }, ready},
        {"start-up", [](RipLibrary &lib) { lib.setReadyForAutoRip(false); }, ready},
        {"chosen destination scanned", [](RipLibrary &lib) { lib.setScanningDestination(true); }, ready},
        {"no disc", [](RipLibrary &lib) { lib.setDisc(std::nullopt); },
         QStringLiteral("Insert an audio CD to start automatically.")},
        {"already ripped or tried, lookup running",
         [](RipLibrary &lib) {
             lib.insertAutoRipAttempt(lib.disc()->id);
             lib.setLookupAttempt(1);
         },
         QStringLiteral("Insert the next audio CD.")},
        {"lookup running", [](RipLibrary &lib) { lib.setLookupAttempt(3); }, QStringLiteral("Looking up CD details…")},
        {"cover download after the lookup", [](RipLibrary &lib) { lib.setLoadingArtwork(true); },
         QStringLiteral("Looking up CD details…")},
        {"no MusicBrainz edition",
         [](RipLibrary &lib) {
             // Shows the disc's own title and tracks with no artist and no edition, as for a disc
             // without any match.
             lib.setEditions({});
             lib.setEditionID(std::nullopt);
             lib.setAlbum(lib.disc()->title);
             lib.setArtist(QString());
             lib.setTracks(lib.disc()->tracks);
         },
         QStringLiteral("Review the CD details and click Rip CD.")},
        {"manual edition", [](RipLibrary &lib) { lib.setManuallyMatchedEdition(true); },
         QStringLiteral("Review the CD details and click Rip CD.")},
        {"about to begin", [](RipLibrary &) {}, std::nullopt},
        // The status looks neither at canRip as a whole nor at whether the disc is still listed.
        {"disc no longer listed", [](RipLibrary &lib) { lib.setDiscs({}); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        // Enabled without reconsidering: the flag is flipped while nothing may begin.
        library.lib.setBusy(true);
        // Had a rip begun here or when busy is cleared on the next line, the library would be busy
        // and report no status, so the cases that expect a message would fail.
        library.lib.setAutoRipEnabled(true);
        library.lib.setBusy(false);
        // Applied after enabling, so that the "setting off" case can switch the setting off again.
        c.change(library.lib);
        EXPECT_EQ(library.lib.autoRipStatus(), c.status);
    }
}
