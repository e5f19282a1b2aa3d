/*
 * Drives a CD lookup in RipLibrary from lookup() to the state it leaves behind: attempt number,
 * listed editions, shown details, problem and status lines, and cover. A test scripts the replies
 * of a shared fake, calls lookup(), which publishes its first state at once and goes on as a task,
 * and then calls harness.settle() before it checks the outcome. Checks placed between the two
 * calls see the lookup while it runs. One test swaps the fake for the default services and a
 * loopback server. Later tests set library state directly to pin down when an edition may be
 * applied, taken by hand or searched for.
 */
#include "library/LookupFixtures.h"

#include "common/Services.h"
#include "metadata/RipperMusicBrainz.h"
#include "support/LoopbackHttpServer.h"

#include <QFile>

#include <numeric>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;

namespace {

// The roles are fixed across the tests: kMatching is the release titled like the volume, kOther
// the one that should lose to it unless the rip history speaks for it.
const QUuid kOther = QUuid::fromString(QStringLiteral("6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d"));
const QUuid kMatching = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
const QUuid kGroup = QUuid::fromString(QStringLiteral("0b1f6d5e-2a6b-4a43-9d77-0d0e6ad0c0a1"));

// Compared word for word with issue(), the problem line, while kNotRecognized is compared with
// message(), the status line. A lookup that fails and one that finds nothing must not end up in
// the same place.
const QString kFailed =
    QStringLiteral("MusicBrainz lookup is temporarily unavailable. Try again or enter the CD details yourself.");
const QString kNotRecognized = QStringLiteral(
    "MusicBrainz didn’t recognize this CD. Search by artist and album or enter the details yourself.");

// Two releases: one of another title first, then one titled like the volume ("Harbour Lights").
QByteArray twoReleases() {
    // The order matters: the release expected to win comes second, so a lookup that kept the
    // reply's order would fail the ranking checks. The full date, the group and the catalogue
    // number are on the winner alone, which lets a test tell whose values were applied.
    return discReply({{kOther, QStringLiteral("Greatest Hits"), {1, 2, 3}, QStringLiteral("1999"), {}, {}},
                      {kMatching, QStringLiteral("Harbour Lights"), {1, 2, 3}, QStringLiteral("2003-05-12"), kGroup,
                       {QStringLiteral("HL-001")}}});
}

// Every value lookupAttempt takes, as it is notified.
struct AttemptLog {
    // A null entry marks the end of a lookup, so one that succeeds at the first attempt leaves {1,
    // null}. The value is read back from the library inside the notification, so the library has
    // to store it before it emits.
    std::vector<std::optional<int>> values;
    // The connection captures this and has the library as its context, so it lasts as long as the
    // library does. A log must therefore stay where it was built and must not be copied or moved
    // while attempts are still being published.
    explicit AttemptLog(RipLibrary &library) {
        QObject::connect(&library, &RipLibrary::lookupAttemptChanged, &library,
                         [this, &library] { values.push_back(library.lookupAttempt()); });
    }
};

// Member order is part of the setup: library refers into harness, so harness has to be built
// first. The fake is shared with the services handed to the library, which lets a test replace the
// script and read the recorded requests, sleeps and cancellations afterwards.
struct RipLibraryLookup : ::testing::Test {
    LibraryHarness harness;
    RipLibrary &library = *harness.library;
    std::shared_ptr<FakeMusicBrainz> fake = std::make_shared<FakeMusicBrainz>();
    AudioCDDisc disc = makeDisc();

    void SetUp() override {
        library.setLookupServices(FakeMusicBrainz::services(fake));
        harness.show(disc);
    }
};

} // namespace

// Covers the path that the fake cuts out: request target, headers, reply parsing, ranking and the
// disc cache.
TEST_F(RipLibraryLookup, ThroughTheGateRanksAppliesTheBestEditionAndAnswersLaterFromTheCache) {
    LoopbackHttpServer &server = harness.server;
    server.setHandler([](const LoopbackHttpServer::Request &request) {
        if (request.target.startsWith("/ws/2/discid/"))
            return LoopbackHttpServer::Reply::json(twoReleases());
        return LoopbackHttpServer::Reply::text("", 404); // no cover art
    });
    // Replaces the fake that SetUp installed. It has to come before lookup(), or the request would
    // never reach the loopback server.
    library.setLookupServices(RipLibrary::defaultLookupServices());
    AttemptLog attempts(library);

    library.lookup();
    // Checked before settle(): the attempt number and the task are in place as soon as lookup()
    // returns, so a caller can show progress without waiting for the first reply.
    EXPECT_EQ(library.lookupAttempt(), 1);
    ASSERT_TRUE(library.metadataTask());
    harness.settle();

    // A lower bound, because the cover requests go to the same server after the disc request. It
    // is an assertion that stops the test, since front() on an empty list would be undefined.
    ASSERT_GE(server.requestCount(), 1);
    const auto &request = server.requests().front();
    EXPECT_EQ(request.target, "/ws/2/discid/" + kDiscID.toUtf8() + "?inc=recordings+artist-credits+release-groups+labels&fmt=json");
    EXPECT_EQ(request.header("User-Agent"), RipperMusicBrainz::userAgent().toUtf8());

    // The release titled like the volume ranks first and is shown.
    ASSERT_EQ(library.editions().size(), 2u);
    // The reply listed kOther first, so this order can only come from the ranking. The top entry
    // is also the one applied, as editionID() shows.
    EXPECT_EQ(library.editions()[0].releaseID, kMatching);
    EXPECT_EQ(library.editions()[1].releaseID, kOther);
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Harbour Lights"));
    EXPECT_EQ(library.artist(), QStringLiteral("Harbour Lights"));
    EXPECT_EQ(library.discNumber(), 1);
    ASSERT_EQ(library.tracks().size(), 3u);
    // Index 1 is track position 2. Title, release, year and catalogue number come from the edition
    // (2003 out of "2003-05-12"), but the URL must remain the disc's, as it says where the audio
    // is read from.
    const LocalTrack &second = library.tracks()[1];
    EXPECT_EQ(second.title, QStringLiteral("Harbour Lights 2"));
    EXPECT_EQ(second.musicBrainzReleaseID, kMatching);
    EXPECT_EQ(second.releaseYear, 2003);
    EXPECT_EQ(second.catalogNumbers, QStringList{QStringLiteral("HL-001")});
    EXPECT_EQ(second.url, disc.tracks[1].url);

    EXPECT_EQ(library.lookupAttempt(), std::nullopt);
    EXPECT_FALSE(library.metadataTask());
    EXPECT_FALSE(library.issue());
    EXPECT_FALSE(library.message());
    // The cover download ran (release and release group answered 404): no cover, nothing said.
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_FALSE(library.artwork());
    // Exactly two notifications: a repeated 1 or a second null would show up here as a surplus
    // entry.
    EXPECT_EQ(attempts.values, (std::vector<std::optional<int>>{1, std::nullopt}));
    // The second half of the test rests on this file: without it the next lookup would have to ask
    // the server again.
    EXPECT_TRUE(QFile::exists(AudioCDMetadata::cacheFolder() + QLatin1Char('/') + kDiscID + QStringLiteral(".json")));

    // "Enter details manually" shows the disc's own details; a new lookup, answered from the
    // cache without a request, applies the best match again.
    library.applyEdition(std::nullopt);
    // The precondition for the next lookup to apply anything: a best match is put in place only
    // over the disc's own, unedited details.
    EXPECT_TRUE(library.hasUneditedDiscDetails());
    EXPECT_EQ(library.tracks(), disc.tracks);
    const int requests = server.requestCount();
    attempts.values.clear();
    library.lookup();
    harness.settle();
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Harbour Lights"));
    // Counts disc ID requests alone, from the earlier total onwards. Applying the edition again
    // may fetch its cover from the same server, so comparing the bare totals could fail although
    // the cache did answer.
    int lookups = 0;
    for (int i = requests; i < server.requestCount(); ++i)
        lookups += server.requests()[i].target.startsWith("/ws/2/discid/");
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(attempts.values, (std::vector<std::optional<int>>{1, std::nullopt}));
}

// Both a 404 and a 200 with an empty release list lead to another attempt, and the third reply is
// the one used. Three attempts have two pauses of 2.5 seconds between them and none after the
// last; the fake records the pauses in sleeps.
TEST_F(RipLibraryLookup, AttemptNumbersFollowTheRetries) {
    fake->script = {FakeMusicBrainz::reply(404), FakeMusicBrainz::reply(200, discReply({})),
                    FakeMusicBrainz::reply(200, twoReleases())};
    AttemptLog attempts(library);
    library.lookup();
    harness.settle();
    EXPECT_EQ(attempts.values, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
    EXPECT_EQ(fake->sleeps, (std::vector<double>{2.5, 2.5}));
    EXPECT_EQ(fake->requests.size(), 3u);
    EXPECT_EQ(library.editionID(), kMatching);
}

// By title kMatching would win, as the volume is called "Harbour Lights". The history record has
// to outweigh that, so kOther in front proves that the earlier rip ranks above the title match.
TEST_F(RipLibraryLookup, TheReleaseRippedBeforeFromThisDiscRanksFirst) {
    AudioCDRipRecord earlier;
    earlier.folder = QStringLiteral("/music/Greatest Hits");
    earlier.title = QStringLiteral("Greatest Hits");
    earlier.trackCount = 3;
    // This hash of the table of contents ties the record to the disc shown, and releaseID then
    // names the release to prefer. The folder is not the disc's, so it can't be what links them.
    earlier.tocSHA256 = disc.id.tableOfContentsHex();
    earlier.releaseID = kOther;
    library.setHistory({earlier});
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    harness.settle();
    ASSERT_EQ(library.editions().size(), 2u);
    EXPECT_EQ(library.editions()[0].releaseID, kOther);
    EXPECT_EQ(library.editionID(), kOther);
    EXPECT_EQ(library.album(), QStringLiteral("Greatest Hits"));
}

TEST_F(RipLibraryLookup, SelectingAnotherDiscCancelsTheLookup) {
    // The second disc has no disc ID, so it can't start a lookup of its own that would blur the
    // checks on the cancelled one.
    const AudioCDDisc other = makeDisc(QStringLiteral("/media/Other CD"), 2, std::nullopt);
    library.setDiscs({disc, other});
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    // The handle is taken before select(), because the library lets go of the task when it cancels
    // it. Without the copy there would be nothing left for finish() to wait on.
    const RipLibrary::OptionalTask task = library.metadataTask();
    library.select(other.id);
    EXPECT_EQ(library.lookupAttempt(), std::nullopt);
    finish(task);
    EXPECT_EQ(fake->cancelledRequests, 1);
    EXPECT_TRUE(library.editions().empty());
    EXPECT_EQ(library.album(), QStringLiteral("Other CD"));
    EXPECT_FALSE(library.metadataTask());
    EXPECT_FALSE(library.message());
}

// Each case starts with a listed edition, a typed album and an old status line, so the test can
// tell what a failure must keep (the first two) from what it must clear (the status line).
TEST_F(RipLibraryLookup, FailuresShowTheProblemLineAndKeepEditionsAndDetails) {
    using Kind = URLError::Kind;
    // The script lengths show which failures are retried: a 500 or a bad server response ends the
    // lookup at the first attempt, while 503 and timeouts are scripted three times, once for each
    // attempt until it gives up.
    const std::vector<std::pair<const char *, std::deque<FakeMusicBrainz::Outcome>>> cases{
        {"error status", {FakeMusicBrainz::reply(500)}},
        {"overloaded to the end",
         {FakeMusicBrainz::reply(503), FakeMusicBrainz::reply(503), FakeMusicBrainz::reply(503)}},
        {"transport failure", {Kind::badServerResponse}},
        {"transient failures to the end", {Kind::timedOut, Kind::timedOut, Kind::timedOut}},
    };
    const AudioCDMetadata earlier = makeEdition(kOther, QStringLiteral("Earlier"));
    for (const auto &[name, script] : cases) {
        SCOPED_TRACE(name);
        library.setEditions({earlier});
        library.setAlbum(QStringLiteral("Typed"));
        library.setMessage(QStringLiteral("Saved 3 verified tracks."));
        fake->script = script;
        library.lookup();
        EXPECT_FALSE(library.message()); // an earlier status line does not stay
        harness.settle();
        EXPECT_EQ(library.issue(), kFailed);
        EXPECT_FALSE(library.message());
        EXPECT_EQ(library.editions(), RipLibrary::Editions{earlier});
        EXPECT_EQ(library.album(), QStringLiteral("Typed"));
        EXPECT_EQ(library.lookupAttempt(), std::nullopt);
        EXPECT_FALSE(library.metadataTask());
    }
}

TEST_F(RipLibraryLookup, NoMatchingEditionSaysSoAndKeepsAManualEdition) {
    // The only release has eleven tracks: it does not fit a disc of twelve.
    const AudioCDDisc twelve = makeDisc(QStringLiteral("/media/Harbour Lights"), 12);
    harness.show(twelve);
    std::vector<int> eleven{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    fake->script = {FakeMusicBrainz::reply(200, discReply({{kOther, QStringLiteral("Eleven"), eleven, {}, {}, {}}}))};
    library.setLookupServices(FakeMusicBrainz::services(fake));
    library.lookup();
    harness.settle();
    // No match is an answer and not a failure, so it goes to the status line and the problem line
    // stays empty.
    EXPECT_EQ(library.message(), kNotRecognized);
    EXPECT_TRUE(library.editions().empty());
    EXPECT_TRUE(library.hasUneditedDiscDetails());
    EXPECT_FALSE(library.issue());

    // A manual edition taken meanwhile stays listed and shown when the next lookup finds nothing.
    std::vector<int> twelvePositions(12);
    // The vector starts as twelve zeros and is filled with 1 to 12. The positions have to equal
    // the disc's, or useManualEdition() would refuse the edition.
    std::iota(twelvePositions.begin(), twelvePositions.end(), 1);
    const AudioCDMetadata manual = makeEdition(kMatching, QStringLiteral("Found By Hand"), twelvePositions);
    ASSERT_TRUE(library.useManualEdition(manual, twelve.id));
    harness.settle();
    fake->script = {FakeMusicBrainz::reply(200, discReply({}))};
    library.lookup();
    harness.settle();
    EXPECT_EQ(library.message(), kNotRecognized);
    EXPECT_EQ(library.editions(), RipLibrary::Editions{manual});
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Found By Hand"));
}

// The reply holds kMatching and kOther, and kMatching is already listed by hand. Merging must give
// two entries: the manual one, unchanged and in front, then kOther. Three would mean the same
// release listed twice.
TEST_F(RipLibraryLookup, AManualEditionStaysFirstWithoutASecondCopyOfItsRelease) {
    const AudioCDMetadata manual = makeEdition(kMatching, QStringLiteral("Found By Hand"));
    ASSERT_TRUE(library.useManualEdition(manual, disc.id));
    harness.settle();
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    harness.settle();
    ASSERT_EQ(library.editions().size(), 2u);
    EXPECT_EQ(library.editions()[0], manual);
    EXPECT_EQ(library.editions()[1].releaseID, kOther);
    // The details were no longer the disc's own: nothing is applied over them.
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Found By Hand"));
    EXPECT_TRUE(library.manuallyMatchedEdition());
}

// An edit holds back only the applying: the editions found are still listed for the user to choose
// from, but no edition ID is set and no cover is fetched.
TEST_F(RipLibraryLookup, EditedDetailsAreNeverOverwritten) {
    // Edited while the lookup runs.
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    library.setAlbum(QStringLiteral("Typed While Looking"));
    harness.settle();
    EXPECT_EQ(library.editions().size(), 2u);
    EXPECT_EQ(library.editionID(), std::nullopt);
    EXPECT_EQ(library.album(), QStringLiteral("Typed While Looking"));
    EXPECT_FALSE(library.loadingArtwork());

    // Edited when the lookup began, and put back meanwhile: still not applied.
    harness.show(disc);
    library.setEditions({});
    library.setArtist(QStringLiteral("Someone"));
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    library.setArtist({});
    // Makes the second half meaningful: when the result arrives the details are the disc's own
    // again, so only their state at the start of the lookup can explain why nothing is applied.
    ASSERT_TRUE(library.hasUneditedDiscDetails());
    harness.settle();
    EXPECT_EQ(library.editions().size(), 2u);
    EXPECT_EQ(library.editionID(), std::nullopt);
}

// Cancels the task directly instead of through the library, which separates what the task does on
// cancellation from what select() does around it.
TEST_F(RipLibraryLookup, ACancelledLookupChangesNothing) {
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    const RipLibrary::OptionalTask task = library.metadataTask();
    ASSERT_TRUE(task);
    task->cancel();
    finish(task);
    EXPECT_EQ(fake->cancelledRequests, 1);
    // The canceller resets the lookup state itself; the task leaves everything as it was.
    EXPECT_EQ(library.lookupAttempt(), 1);
    ASSERT_TRUE(library.metadataTask());
    // Comparing tokens shows it is still the same task, not merely that some task is set.
    EXPECT_EQ(library.metadataTask()->token(), task->token());
    EXPECT_TRUE(library.editions().empty());
    EXPECT_FALSE(library.issue());
    EXPECT_FALSE(library.message());
}

TEST_F(RipLibraryLookup, AResultForADiscNoLongerShownIsDropped) {
    fake->script = {FakeMusicBrainz::reply(404), FakeMusicBrainz::reply(200, twoReleases())};
    AttemptLog attempts(library);
    library.lookup();
    const AudioCDDisc other = makeDisc(QStringLiteral("/media/Other CD"));
    // Unlike select(), setDisc() leaves the running task alone: both scripted requests are made.
    // The lookup must therefore notice by itself that its disc has gone, yet still clear the
    // attempt number and the task at the end.
    library.setDisc(other);
    harness.settle();
    // The second attempt was not published for the other disc, and its result was dropped.
    EXPECT_EQ(attempts.values, (std::vector<std::optional<int>>{1, std::nullopt}));
    EXPECT_EQ(fake->requests.size(), 2u);
    EXPECT_TRUE(library.editions().empty());
    EXPECT_EQ(library.editionID(), std::nullopt);
    EXPECT_FALSE(library.metadataTask());
}

// A refused lookup must leave no trace. The old problem line is set before each case because a
// lookup that does start would clear away earlier lines; finding it unchanged shows that the
// refusal came first.
TEST_F(RipLibraryLookup, StartsOnlyForAnIdleCurrentDiscWithADiscID) {
    struct Case {
        const char *name;
        std::function<void(LibraryHarness &)> prepare;
    };
    const std::vector<Case> cases{
        {"no disc", [](LibraryHarness &h) { h.library->setDisc(std::nullopt); }},
        {"no disc ID", [](LibraryHarness &h) { h.show(makeDisc(QStringLiteral("/media/CD"), 3, std::nullopt)); }},
        {"busy", [](LibraryHarness &h) { h.library->setBusy(true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before: show() brings the disc back after "no disc", and busy is reset
        // so that each case has a single reason to be refused.
        harness.show(disc);
        library.setBusy(false);
        library.setIssue(QStringLiteral("An earlier problem."));
        c.prepare(harness);
        library.lookup();
        EXPECT_EQ(library.lookupAttempt(), std::nullopt);
        EXPECT_FALSE(library.metadataTask());
        EXPECT_EQ(library.issue(), QStringLiteral("An earlier problem."));
    }
    // The last case of the loop left the library busy, which would also block the search and the
    // lookup below.
    library.setBusy(false);

    // Without a disc ID the album search is offered at once.
    harness.show(makeDisc(QStringLiteral("/media/CD"), 3, std::nullopt));
    library.lookup();
    EXPECT_TRUE(library.canSearchAlbum());

    // A lookup that runs is not started twice.
    harness.show(disc);
    fake->script = {FakeMusicBrainz::reply(200, twoReleases())};
    library.lookup();
    const RipLibrary::OptionalTask first = library.metadataTask();
    // The second call has to return without replacing the task: the token stays the same and the
    // fake sees one request in all.
    library.lookup();
    ASSERT_TRUE(first && library.metadataTask());
    EXPECT_EQ(library.metadataTask()->token(), first->token());
    harness.settle();
    EXPECT_EQ(fake->requests.size(), 1u);
}

// Two edition tracks on a disc of three: positions 1 and 2 take the edition's values and position
// 3 falls back to the disc's.
TEST_F(RipLibraryLookup, ApplyingAnEditionShowsItsDetailsOrTheDiscsOwn) {
    AudioCDMetadata edition = makeEdition(kMatching, QStringLiteral("Second Disc"), {1, 2});
    edition.discNumber = 2;
    edition.catalogNumbers = {};
    edition.editionDate = QStringLiteral("2003-05-12");
    library.setEditions({edition});

    library.applyEdition(kMatching);
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Second Disc"));
    EXPECT_EQ(library.discNumber(), 2);
    ASSERT_EQ(library.tracks().size(), 3u);
    EXPECT_EQ(library.tracks()[0].title, QStringLiteral("Second Disc 1"));
    EXPECT_EQ(library.tracks()[0].discNumber, 2);
    // An empty list that is set differs from no list at all: the edition was asked and has no
    // catalogue number.
    EXPECT_EQ(library.tracks()[0].catalogNumbers, QStringList()); // present, though empty
    // Track 3 has no edition track: the disc's own values.
    EXPECT_EQ(library.tracks()[2], disc.tracks[2]);
    EXPECT_TRUE(library.loadingArtwork());
    EXPECT_TRUE(library.artworkTask());
    // Lets the first cover download finish, so that the cover checks below speak for the second
    // applyEdition() alone.
    harness.settle();

    // A release ID that is not listed: that ID, the disc's own details, no cover download.
    library.setMessage(QStringLiteral("Old status."));
    library.setIssue(QStringLiteral("Old problem."));
    library.applyEdition(kOther);
    EXPECT_EQ(library.editionID(), kOther);
    EXPECT_EQ(library.album(), disc.title);
    EXPECT_EQ(library.artist(), QString());
    EXPECT_EQ(library.discNumber(), 1);
    EXPECT_EQ(library.tracks(), disc.tracks);
    EXPECT_FALSE(library.loadingArtwork());
    EXPECT_FALSE(library.artworkTask());
    EXPECT_FALSE(library.message());
    EXPECT_EQ(library.issue(), QStringLiteral("Old problem."));
    EXPECT_FALSE(library.hasUneditedDiscDetails()); // an edition ID is set

    // Busy: nothing changes.
    library.setBusy(true);
    library.applyEdition(kMatching);
    EXPECT_EQ(library.editionID(), kOther);
}

TEST_F(RipLibraryLookup, ReleaseYearComesFromTheFirstFourCharactersOfTheDate) {
    // "199" gives 199, as fewer than four characters are still read as a number. "19xx" gives no
    // year although the first release date is 1999: that date is used when the edition has no
    // date, not when its date can't be read.
    const std::vector<std::tuple<std::optional<QString>, std::optional<QString>, std::optional<int>>> cases{
        {QStringLiteral("2003-05-12"), {}, 2003},
        {QStringLiteral("199"), {}, 199},
        {QStringLiteral("19xx"), QStringLiteral("1999"), std::nullopt},
        {{}, QStringLiteral("1987-01"), 1987},
        {{}, {}, std::nullopt},
    };
    for (const auto &[editionDate, firstReleaseDate, year] : cases) {
        SCOPED_TRACE(editionDate.value_or(QStringLiteral("none")).toStdString());
        AudioCDMetadata edition = makeEdition(kMatching, QStringLiteral("Dated"));
        edition.editionDate = editionDate;
        edition.firstReleaseDate = firstReleaseDate;
        library.setEditions({edition});
        library.applyEdition(kMatching);
        EXPECT_EQ(library.tracks()[0].releaseYear, year);
        library.replaceArtwork(std::nullopt);
    }
}

TEST_F(RipLibraryLookup, AManualEditionIsTakenOnlyForTheCurrentMountedDiscWithItsLayout) {
    const AudioCDMetadata fitting = makeEdition(kMatching, QStringLiteral("Found By Hand"));
    struct Case {
        const char *name;
        AudioCDMetadata edition;
        AudioCDIdentity identity;
        std::function<void(RipLibrary &)> prepare;
    };
    const AudioCDDisc other = makeDisc(QStringLiteral("/media/Other CD"));
    // One reason to refuse per case. "Other positions" has the right number of tracks but {1, 2,
    // 4} where the disc has 1, 2, 3, so comparing the counts would not be enough.
    const std::vector<Case> cases{
        {"another disc", fitting, other.id, [](RipLibrary &) {}},
        {"no mount ID", fitting, disc.id, [](RipLibrary &l) { l.setMountedDiscs({}); }},
        {"fewer tracks", makeEdition(kMatching, QStringLiteral("Short"), {1, 2}), disc.id, [](RipLibrary &) {}},
        {"other positions", makeEdition(kMatching, QStringLiteral("Odd"), {1, 2, 4}), disc.id, [](RipLibrary &) {}},
        {"lookup editions listed", fitting, disc.id,
         [](RipLibrary &l) { l.setEditions({makeEdition(kOther, QStringLiteral("Listed"))}); }},
        {"scanning", fitting, disc.id, [](RipLibrary &l) { l.setScanning(true); }},
        {"lookup running", fitting, disc.id, [](RipLibrary &l) { l.setLookupAttempt(2); }},
        {"busy", fitting, disc.id, [](RipLibrary &l) { l.setBusy(true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness.show(disc);
        library.setEditions({});
        library.setBusy(false);
        library.setLookupAttempt(std::nullopt);
        library.setIssue(QStringLiteral("A problem."));
        c.prepare(library);
        // Taken after prepare(), because one case lists an edition itself; the refusal has to
        // leave that list as it found it.
        const RipLibrary::Editions before = library.editions();
        EXPECT_FALSE(library.useManualEdition(c.edition, c.identity));
        EXPECT_FALSE(library.manuallyMatchedEdition());
        EXPECT_EQ(library.editions(), before);
        EXPECT_EQ(library.editionID(), std::nullopt);
        EXPECT_EQ(library.issue(), QStringLiteral("A problem."));
    }
    harness.show(disc);
    library.setEditions({});
    library.setBusy(false);
    library.setLookupAttempt(std::nullopt);

    ASSERT_TRUE(library.useManualEdition(fitting, disc.id));
    EXPECT_TRUE(library.manuallyMatchedEdition());
    EXPECT_EQ(library.editions(), RipLibrary::Editions{fitting});
    // Taking the edition clears the problem line, whereas each refusal above left it standing.
    EXPECT_EQ(library.issue(), std::nullopt);
    EXPECT_EQ(library.editionID(), kMatching);
    EXPECT_EQ(library.album(), QStringLiteral("Found By Hand"));
    EXPECT_TRUE(library.loadingArtwork());
    // The search stays offered for a disc matched by hand, so another edition can be taken.
    EXPECT_TRUE(library.canSearchAlbum());
    const AudioCDMetadata another = makeEdition(kOther, QStringLiteral("Found Again"));
    // Accepted although an edition is already listed, because that one was matched by hand. The
    // new one replaces it instead of joining it, so the list holds one entry.
    EXPECT_TRUE(library.useManualEdition(another, disc.id));
    EXPECT_EQ(library.editions(), RipLibrary::Editions{another});
}

TEST_F(RipLibraryLookup, UneditedDetailsAreTheDiscsOwnWithoutEditionOrCover) {
    EXPECT_TRUE(library.hasUneditedDiscDetails());
    const std::vector<std::pair<const char *, std::function<void(RipLibrary &)>>> edits{
        {"album", [](RipLibrary &l) { l.setAlbum(QStringLiteral("Typed")); }},
        {"artist", [](RipLibrary &l) { l.setArtist(QStringLiteral("Someone")); }},
        {"disc number", [](RipLibrary &l) { l.setDiscNumber(2); }},
        {"track title",
         [](RipLibrary &l) {
             // Works on a copy of the list and hands the whole of it back, so the library sees the
             // change through its setter.
             RipLibrary::Tracks tracks = l.tracks();
             tracks[0].title = QStringLiteral("Renamed");
             l.setTracks(tracks);
         }},
        {"edition", [](RipLibrary &l) { l.setEditionID(kOther); }},
        {"cover", [](RipLibrary &l) { l.setArtwork(QStringLiteral("/covers/front.jpg")); }},
        {"no disc", [](RipLibrary &l) { l.setDisc(std::nullopt); }},
    };
    for (const auto &[name, edit] : edits) {
        SCOPED_TRACE(name);
        harness.show(disc);
        library.setEditionID(std::nullopt);
        library.setArtwork(std::nullopt);
        // Proves the starting point, so the single edit that follows is what turns the answer to
        // false.
        ASSERT_TRUE(library.hasUneditedDiscDetails());
        edit(library);
        EXPECT_FALSE(library.hasUneditedDiscDetails());
    }
    // A title typed in another Unicode normalisation form is still the disc's own.
    AudioCDDisc accented = makeDisc(QStringLiteral("/media/Caf\u00e9"));
    harness.show(accented);
    // The volume's é is one code point, U+00E9, while this is an e followed by the combining
    // accent U+0301. That makes five UTF-16 units against four, so a plain string comparison would
    // call the title edited.
    library.setAlbum(QStringLiteral("Cafe\u0301"));
    EXPECT_TRUE(library.hasUneditedDiscDetails());
}

// Each blocker is applied alone to a state in which the search is on offer, so a false answer can
// be put down to that one condition.
TEST_F(RipLibraryLookup, TheAlbumSearchIsOfferedWhenNothingWasFoundOrTheEditionCameFromASearch) {
    EXPECT_TRUE(library.canSearchAlbum());
    const std::vector<std::pair<const char *, std::function<void(RipLibrary &)>>> blockers{
        {"no disc", [](RipLibrary &l) { l.setDisc(std::nullopt); }},
        {"busy", [](RipLibrary &l) { l.setBusy(true); }},
        {"scanning", [](RipLibrary &l) { l.setScanning(true); }},
        {"lookup running", [](RipLibrary &l) { l.setLookupAttempt(1); }},
        {"lookup editions listed", [](RipLibrary &l) { l.setEditions({makeEdition(kOther, QStringLiteral("A"))}); }},
    };
    for (const auto &[name, block] : blockers) {
        SCOPED_TRACE(name);
        harness.show(disc);
        library.setBusy(false);
        library.setLookupAttempt(std::nullopt);
        library.setEditions({});
        ASSERT_TRUE(library.canSearchAlbum());
        block(library);
        EXPECT_FALSE(library.canSearchAlbum());
    }
    harness.show(disc);
    library.setBusy(false);
    library.setLookupAttempt(std::nullopt);
    library.setEditions({makeEdition(kOther, QStringLiteral("A"))});
    // The same listed edition blocked the search in the loop above. The flag alone changes the
    // answer, since an edition found by hand may be swapped for another.
    library.setManuallyMatchedEdition(true);
    EXPECT_TRUE(library.canSearchAlbum());
}
