/*
 * Drives the search model and its sheet against a fake MusicBrainz held in memory. A Harness owns
 * the fake, a model and the callback that receives the chosen edition; tests start work, run the
 * event loop until activity() is empty, and then look at the results, selection, issue or
 * editions. Setting hold first keeps a request pending, so the state in between can be checked;
 * the work then ends only once hold is cleared or the work is cancelled. The tests that use the
 * sheet build a second model on the same fake and callback, and have to settle that one.
 */
#include "metadata/CDAlbumSearch.h"
#include "metadata/CDAlbumSearchSheet.h"
#include "support/Contrast.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// FakeService picks its lookup reply by these IDs, so a test chooses between one fitting disc,
// two, or none through the release it selects.
const QString singleRelease = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString doubleRelease = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString vinylRelease = QStringLiteral("33333333-3333-4333-8333-333333333333");

AudioCDDisc discWithTracks(int count) {
    AudioCDDisc disc;
    disc.title = QStringLiteral("NIGHT_FERRY");
    for (int n = 1; n <= count; ++n) {
        LocalTrack track;
        track.trackNumber = n;
        disc.tracks.push_back(track);
    }
    return disc;
}

// Positions count from 1 and each medium claims 2 tracks, matching the default disc, so the format
// alone decides whether it fits. The text in extra lands inside each medium's object and has to
// begin with a comma.
QString media(const QStringList &formats, const QString &extra = {}) {
    QStringList list;
    for (int i = 0; i < formats.size(); ++i)
        list.append(QStringLiteral(R"({"position":%1,"format":"%2","track-count":2%3})")
                        .arg(i + 1)
                        .arg(formats[i], extra));
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString releaseJSON(const QString &id, const QString &title, const QString &mediaJSON) {
    return QStringLiteral(R"({"id":"%1","title":"%2","artist-credit":[{"name":"Harbour Lights"}],"media":%3})")
        .arg(id, title, mediaJSON);
}

// Only "Evening" has a credit of its own, and it differs from the release's "Harbour Lights" in
// letter case alone. The leading comma lets the text follow "track-count" in media().
const QString songs =
    QStringLiteral(R"(,"tracks":[{"position":1,"title":"Morning"},{"position":2,"title":"Evening",)"
                   R"("artist-credit":[{"name":"harbour lights"}]}])");

// A scripted MusicBrainz: search replies, release lookups by ID, failures; requests can be held.
struct FakeService {
    // Counts every request on arrival, before any hold, so a test can tell that a search went out
    // while its reply is still pending.
    int requests = 0;
    bool hold = false;
    std::optional<int> failWith; // status of every reply while set
    bool releasesOnVinyl = false; // release lookups answer with media that hold no CD
    QStringList seen;            // paths asked for

    static HttpResponse reply(int status, QByteArray body = {}) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

    // The order of the checks matters. A set failWith overrides everything; the search path is
    // matched as a whole, with its closing slash; what remains is taken for a release lookup,
    // where releasesOnVinyl comes before the IDs. Searches therefore still list CD editions while
    // that flag is set.
    HttpResponse answer(const QUrl &url) const {
        if (failWith)
            return reply(*failWith);
        const QString path = url.path();
        if (path == QLatin1String("/ws/2/release/")) {
            // Decoded, so the check below can look for the album as the user typed it. An album
            // with "Nothing" in it gets a valid reply without releases, which is a result and not
            // a failure.
            const QString query = QUrlQuery(url).queryItemValue(QStringLiteral("query"), QUrl::FullyDecoded);
            if (query.contains(QStringLiteral("Nothing")))
                return reply(200, R"({"releases":[]})");
            // The vinyl release comes first and has the right number of tracks. Tests that expect
            // two rows starting with "Night Ferry" thereby show that it was filtered out.
            return reply(200, (QStringLiteral(R"({"releases":[)") +
                               releaseJSON(vinylRelease, QStringLiteral("On Vinyl"), media({QStringLiteral("Vinyl")})) +
                               QLatin1Char(',') +
                               releaseJSON(singleRelease, QStringLiteral("Night Ferry"), media({QStringLiteral("CD")})) +
                               QLatin1Char(',') +
                               releaseJSON(doubleRelease, QStringLiteral("Night Ferry Deluxe"),
                                           media({QStringLiteral("CD"), QStringLiteral("CD")})) +
                               QStringLiteral("]}"))
                                  .toUtf8());
        }
        // Answers with the ID that was asked for, so the medium's format is the only thing that
        // doesn't fit; a foreign ID would be a second reason to find no edition.
        if (releasesOnVinyl)
            return reply(200, releaseJSON(path.section(QLatin1Char('/'), -1), QStringLiteral("On Vinyl"),
                                          media({QStringLiteral("Vinyl")}, songs))
                                  .toUtf8());
        if (path.endsWith(singleRelease))
            return reply(200, releaseJSON(singleRelease, QStringLiteral("Night Ferry"),
                                          media({QStringLiteral("CD")}, songs))
                                  .toUtf8());
        if (path.endsWith(doubleRelease))
            return reply(200, releaseJSON(doubleRelease, QStringLiteral("Night Ferry Deluxe"),
                                          media({QStringLiteral("CD"), QStringLiteral("CD")}, songs))
                                  .toUtf8());
        if (path.endsWith(vinylRelease)) // no CD medium fits
            return reply(200, releaseJSON(vinylRelease, QStringLiteral("On Vinyl"),
                                          media({QStringLiteral("Vinyl")}, songs))
                                  .toUtf8());
        return reply(404);
    }
};

// Holds the service by shared_ptr, so a request still pending after the model is gone has a live
// object to read.
Task<HttpResponse> serve(std::shared_ptr<FakeService> service, HttpRequest request, CancellationToken token) {
    ++service->requests;
    service->seen.append(request.url.path());
    // Looks at hold every 5 ms on the event loop. The sleep gets the token, so a cancel ends a
    // held request even if hold is never cleared. The answer is worked out only afterwards, so a
    // failure set during the hold still applies.
    while (service->hold) {
        Task<void> pause = sleepFor(5ms, token);
        co_await pause;
    }
    co_return service->answer(request.url);
}

// Takes the place of the wait between retries, so a 503 runs through its attempts without delay.
// It still checks the token, which keeps a cancelled search from going on to its next attempt.
Task<void> noWait(std::chrono::nanoseconds, CancellationToken token) {
    token.check();
    co_return;
}

CDAlbumSearchClient fakeClient(std::shared_ptr<FakeService> service, int tracks = 2) {
    return CDAlbumSearchClient(
        discWithTracks(tracks),
        [service](HttpRequest request, CancellationToken token) { return serve(service, std::move(request), token); },
        noWait);
}

// The callback points back at this object, so a Harness must stay where it was made and outlive
// each model that uses its callback. Members go away in reverse order, which ends search before
// the service, applied and accept it may still reach.
struct Harness {
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::vector<AudioCDMetadata> applied;
    bool accept = true;
    std::unique_ptr<CDAlbumSearch> search;

    explicit Harness(QString artist = QStringLiteral("Harbour Lights"), QString album = QStringLiteral("Night Ferry"),
                     int tracks = 2) {
        search = std::make_unique<CDAlbumSearch>(fakeClient(service, tracks), artist, album, applyCallback());
    }
    // Records the edition before answering, so applied also counts refused attempts: one refusal
    // followed by one success leaves two entries.
    CDAlbumSearch::Apply applyCallback() {
        return [this](const AudioCDMetadata &edition) {
            applied.push_back(edition);
            return accept;
        };
    }
    // Lets the running work end.
    bool settle(CDAlbumSearch &s) { return QTest::qWaitFor([&] { return !s.activity(); }, 5000); }
    bool settle() { return settle(*search); }
    // The assertion inside leaves only this helper, not the calling test. The selection has to
    // wait for the results, because starting a search clears it.
    void searchAndSelect(const QString &release) {
        search->search();
        ASSERT_TRUE(settle());
        search->setSelection(QUuid::fromString(release));
    }
};

// No results yet and an empty list both come out as an empty vector. Tests that care about the
// difference look at results() itself.
std::vector<QString> titles(const std::optional<std::vector<AudioCDMetadata::SearchResult>> &rows) {
    std::vector<QString> result;
    for (const auto &row : rows.value_or(std::vector<AudioCDMetadata::SearchResult>{}))
        result.push_back(row.title);
    return result;
}

} // namespace

// Follows the model through three searches: one with rows, one that replaces them, and one that
// finds nothing. Before the first, results() is unset rather than empty, which is how the model
// tells "not searched" from "no matches".
TEST(CDAlbumSearch, SearchShowsActivityThenCDRowsFirst) {
    Harness h;
    EXPECT_TRUE(h.search->canSearch());
    EXPECT_FALSE(h.search->results());
    h.service->hold = true;

    h.search->search();
    EXPECT_EQ(h.search->activity(), QStringLiteral("Searching MusicBrainz…"));
    EXPECT_FALSE(h.search->canSearch());
    h.search->search(); // Return in a field and the default button: one search only
    h.service->hold = false;
    ASSERT_TRUE(h.settle());
    // The second call came while the first was held, and was dropped rather than queued.
    EXPECT_EQ(h.service->requests, 1);
    EXPECT_EQ(titles(h.search->results()),
              (std::vector<QString>{QStringLiteral("Night Ferry"), QStringLiteral("Night Ferry Deluxe")}));
    EXPECT_FALSE(h.search->issue());
    EXPECT_TRUE(h.search->canSearch());

    // A new search drops the list and the selection at once.
    h.search->setSelection(QUuid::fromString(singleRelease));
    // Shows that a selection had opened the way to the next page, so that losing it below is a
    // real change.
    EXPECT_TRUE(h.search->canReview());
    h.service->hold = true;
    h.search->search();
    EXPECT_FALSE(h.search->results());
    EXPECT_FALSE(h.search->selection());
    EXPECT_FALSE(h.search->canReview());
    h.service->hold = false;
    ASSERT_TRUE(h.settle());

    h.search->setAlbum(QStringLiteral("Nothing"));
    h.search->search();
    ASSERT_TRUE(h.settle());
    // Set but empty. The assertion comes first because the next line dereferences it.
    ASSERT_TRUE(h.search->results());
    EXPECT_TRUE(h.search->results()->empty()); // "No Matching Releases"
}

TEST(CDAlbumSearch, BlankTermsCannotSearch) {
    const struct {
        const char *artist;
        const char *album;
    } cases[] = {{"Harbour Lights", ""}, {"Harbour Lights", " \n\t"}, {"  ", "Night Ferry"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.artist) + "/" + c.album);
        Harness h(QString::fromUtf8(c.artist), QString::fromUtf8(c.album));
        EXPECT_FALSE(h.search->canSearch());
        // Called in spite of canSearch() being false: search() has to refuse by itself, since
        // Return in a field can reach it without the button. Activity stays empty straight away,
        // so there is nothing to settle.
        h.search->search();
        EXPECT_FALSE(h.search->activity());
        EXPECT_EQ(h.service->requests, 0);
        // Both terms are set whichever was blank, and canSearch() has to follow at once without
        // another search.
        h.search->setAlbum(QStringLiteral("Night Ferry"));
        h.search->setArtist(QStringLiteral("Harbour Lights"));
        EXPECT_TRUE(h.search->canSearch());
    }
}

// A failed search leaves no results, whereas a failed lookup keeps the list and the selection, so
// the user can try again or pick another edition. The two have different sentences.
TEST(CDAlbumSearch, FailuresShowOneSentenceAndKeepThePage) {
    Harness h;
    h.service->failWith = 500;
    h.search->search();
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.search->issue(), QStringLiteral("MusicBrainz couldn’t complete the search. Try again."));
    EXPECT_FALSE(h.search->results()); // the placeholder shows

    h.service->failWith.reset();
    h.searchAndSelect(singleRelease);
    EXPECT_FALSE(h.search->issue()); // cleared when new work starts
    // The fault is switched on only after the search has succeeded, so it strikes the lookup
    // alone. Unlike the 500 above, a 503 is retried, and noWait lets those attempts pass without
    // delay.
    h.service->failWith = 503;
    h.service->hold = true;
    h.search->review();
    EXPECT_EQ(h.search->activity(), QStringLiteral("Loading track list…"));
    h.service->hold = false;
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.search->issue(), QStringLiteral("MusicBrainz couldn’t load this edition. Try again or choose another."));
    EXPECT_FALSE(h.search->showsReviewPage());
    EXPECT_EQ(h.search->selection(), QUuid::fromString(singleRelease));
    EXPECT_EQ(h.search->results()->size(), 2u);

}

// The lookup itself succeeds here, but no medium fits. This needs its own sentence, as trying the
// same edition again wouldn't help.
TEST(CDAlbumSearch, ReleaseWithoutFittingDiscStaysOnTheSearchPage) {
    Harness h;
    h.searchAndSelect(singleRelease);
    h.service->releasesOnVinyl = true;
    h.search->review();
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.search->issue(), QStringLiteral("This edition has no CD track list that matches the inserted disc. "
                                                 "Choose another edition."));
    EXPECT_FALSE(h.search->showsReviewPage());
    EXPECT_EQ(h.search->selection(), QUuid::fromString(singleRelease));
    EXPECT_EQ(h.search->results()->size(), 2u);
}

TEST(CDAlbumSearch, ReviewOneDiscThenUseIt) {
    Harness h;
    h.searchAndSelect(singleRelease);
    h.search->review();
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.search->showsReviewPage());
    // With a single fitting disc it is chosen without asking, so edition() is set as soon as the
    // page opens.
    EXPECT_EQ(h.search->selectedDisc(), 0);
    ASSERT_TRUE(h.search->edition());
    EXPECT_TRUE(h.search->discChoices().isEmpty()); // no picker for one disc
    // A copy, to compare with what the callback receives after the model has moved on.
    const AudioCDMetadata edition = *h.search->edition();
    // Both tracks come from the songs text: "Morning" has no credit and takes the release's
    // artist, so it shows none, while "Evening" is credited to "harbour lights".
    EXPECT_EQ(edition.tracks.size(), 2u);
    // Only a differing artist is shown, also when it differs in letter case only.
    EXPECT_FALSE(CDAlbumSearch::showsTrackArtist(edition, edition.tracks[0]));
    EXPECT_TRUE(CDAlbumSearch::showsTrackArtist(edition, edition.tracks[1]));

    // Refused: the problem line, and the sheet stays.
    h.accept = false;
    // Has to exist before useEdition() is called, as a spy counts only the signals sent after it
    // was made.
    QSignalSpy dismissed(h.search.get(), &CDAlbumSearch::dismissRequested);
    h.search->useEdition();
    EXPECT_EQ(h.search->issue(), QStringLiteral("The inserted CD changed. Close this search and try again."));
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_TRUE(h.search->showsReviewPage());

    // Taken: the sheet closes.
    h.accept = true;
    h.search->useEdition();
    EXPECT_EQ(dismissed.count(), 1);
    // The first entry is the refused attempt and the second the accepted one.
    ASSERT_EQ(h.applied.size(), 2u);
    EXPECT_EQ(h.applied[1], edition);
    EXPECT_EQ(h.service->seen.last(), QStringLiteral("/ws/2/release/") + singleRelease);
}

// With two fitting discs nothing is chosen in advance, because a guess could apply the wrong half
// of a set. The choices begin with a prompt, so an entry's index in that list is one more than its
// index in editions().
TEST(CDAlbumSearch, TwoFittingDiscsAskForAChoice) {
    Harness h;
    h.searchAndSelect(doubleRelease);
    h.search->review();
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.search->editions().size(), 2u);
    EXPECT_FALSE(h.search->selectedDisc());
    EXPECT_FALSE(h.search->edition()); // "Choose a Disc"
    EXPECT_EQ(h.search->discChoices(),
              (QStringList{QStringLiteral("Choose a disc"), QStringLiteral("Disc 1"), QStringLiteral("Disc 2")}));
    // Without a chosen disc this does nothing, and the callback is not reached.
    h.search->useEdition();
    EXPECT_TRUE(h.applied.empty());

    // An index into editions(), counted from 0, so 1 is the disc with number 2.
    h.search->setSelectedDisc(1);
    ASSERT_TRUE(h.search->edition());
    EXPECT_EQ(h.search->edition()->discNumber, 2);
    h.search->setSelectedDisc(std::nullopt); // "Choose a disc" again
    EXPECT_FALSE(h.search->edition());
    // An index past the end leaves no edition instead of reading outside the list.
    h.search->setSelectedDisc(7);
    EXPECT_FALSE(h.search->edition());

    // Back to the results as they were, without a problem line.
    h.search->setSelectedDisc(0);
    // A refusal is provoked so that there is a problem line to clear; without it the check after
    // showSearchResults() would pass in any case.
    h.accept = false;
    h.search->useEdition();
    ASSERT_TRUE(h.search->issue());
    h.search->showSearchResults();
    EXPECT_FALSE(h.search->showsReviewPage());
    EXPECT_FALSE(h.search->selectedDisc());
    EXPECT_FALSE(h.search->issue());
    EXPECT_EQ(h.search->selection(), QUuid::fromString(doubleRelease));
    EXPECT_EQ(h.search->results()->size(), 2u);
}

// hold stays set in the first part, so settling proves that close() cancelled the request. A
// cancel is not reported: no issue appears, and results stay unset.
TEST(CDAlbumSearch, ClosingCancelsAndStoresNothing) {
    Harness h;
    h.service->hold = true;
    h.search->search();
    h.search->close();
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(h.search->results());
    EXPECT_FALSE(h.search->issue());

    // A sheet that goes away mid-search: the late end touches nothing.
    Harness gone;
    gone.service->hold = true;
    gone.search->search();
    // Destroys the model with its request still held. Clearing hold then lets the request run to
    // its end if it wasn't cancelled.
    gone.search.reset();
    gone.service->hold = false;
    // The model is gone, so settle() has nothing to ask. 50 ms covers several of the fake's 5 ms
    // looks at hold, enough for a late end to arrive.
    QTest::qWait(50);
    EXPECT_EQ(gone.service->requests, 1);
}

TEST(CDAlbumSearch, Texts) {
    // Each temporary Harness lives until the end of its statement, so the model can be asked
    // directly. One track is written as a word, and other counts as digits with a plural.
    EXPECT_EQ(Harness(QStringLiteral("A"), QStringLiteral("B"), 1).search->trackCountDescription(),
              QStringLiteral("The inserted CD has one track."));
    EXPECT_EQ(Harness(QStringLiteral("A"), QStringLiteral("B"), 12).search->trackCountDescription(),
              QStringLiteral("The inserted CD has 12 tracks."));

    AudioCDMetadata::SearchResult row;
    row.artist = QStringLiteral("Harbour Lights");
    EXPECT_EQ(CDAlbumSearch::caption(row), QStringLiteral("Harbour Lights"));
    // Set but empty, which is not the same as unset. The caption has to skip both, and the empty
    // format below too, or it would show two separators in a row.
    row.date = QString();
    row.country = QStringLiteral("GB");
    row.disambiguation = QString();
    row.formats = {QStringLiteral("CD"), QString(), QStringLiteral("Vinyl")};
    row.catalogNumbers = {QStringLiteral("CAT 1")};
    EXPECT_EQ(CDAlbumSearch::caption(row), QStringLiteral("Harbour Lights · GB · CD · Vinyl · CAT 1"));
    // With no artist the caption begins at the date, without a leading separator.
    row.artist.clear();
    row.date = QStringLiteral("1999");
    EXPECT_EQ(CDAlbumSearch::caption(row), QStringLiteral("1999 · GB · CD · Vinyl · CAT 1"));
}

// The widget: type, press Return, select a result, review and use it.
TEST(CDAlbumSearchSheet, TypeSearchSelectReviewUse) {
    // The sheet below gets its own model; from this Harness only the service, the callback and its
    // record are used. The album is blank so that the search button starts disabled.
    Harness h(QStringLiteral("Harbour Lights"), QString());
    QWidget window;
    window.resize(900, 700);
    window.show();
    auto *sheet = new CDAlbumSearchSheet(
        new CDAlbumSearch(fakeClient(h.service), QStringLiteral("Harbour Lights"), QString(), h.applyCallback()),
        &window);
    // Closing deletes the sheet, which is why it is made with new although the window is its
    // parent. The QPointer turns null at that moment and serves as the proof of closing at the
    // end.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<CDAlbumSearchSheet> alive(sheet);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->size(), QSize(615, 465));
    EXPECT_TRUE(sheet->isModal());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    auto *artist = sheet->findChild<QLineEdit *>(QStringLiteral("artistField"));
    auto *album = sheet->findChild<QLineEdit *>(QStringLiteral("albumField"));
    auto *searchButton = sheet->findChild<QPushButton *>(QStringLiteral("searchButton"));
    auto *results = sheet->findChild<QListWidget *>(QStringLiteral("resultsList"));
    auto *review = sheet->findChild<QPushButton *>(QStringLiteral("reviewButton"));
    auto *use = sheet->findChild<QPushButton *>(QStringLiteral("useButton"));
    auto *emptyState = sheet->findChild<QWidget *>(QStringLiteral("emptyState"));
    // One assertion for all the lookups by object name, so a renamed widget ends the test here
    // instead of crashing on a null pointer later.
    ASSERT_TRUE(artist && album && searchButton && results && review && use && emptyState);
    EXPECT_EQ(sheet->focusWidget(), artist);
    EXPECT_EQ(album->placeholderText(), QStringLiteral("Album title"));
    EXPECT_EQ(artist->accessibleName(), QStringLiteral("Artist"));
    EXPECT_TRUE(emptyState->isVisible());
    EXPECT_EQ(emptyState->findChild<QLabel *>(QStringLiteral("emptyTitle"))->text(), QStringLiteral("Find a CD Edition"));
    EXPECT_EQ(emptyState->findChild<QLabel *>(QStringLiteral("emptyDescription"))->text(),
              QStringLiteral("The inserted CD has 2 tracks."));
    EXPECT_FALSE(searchButton->isEnabled()); // the album starts empty

    // Return with an empty album does nothing.
    QTest::keyClick(album, Qt::Key_Return);
    EXPECT_EQ(h.service->requests, 0);

    // Held so that the activity line and the disabled button can be seen while the search is
    // pending.
    h.service->hold = true;
    album->setFocus();
    QTest::keyClicks(album, QStringLiteral("Night Ferry"));
    // The model follows each keystroke, so the button is enabled before Return is pressed.
    EXPECT_EQ(sheet->model().album(), QStringLiteral("Night Ferry"));
    EXPECT_TRUE(searchButton->isEnabled());
    QTest::keyClick(album, Qt::Key_Return); // the field and the default button: one search
    auto *activity = sheet->findChild<QLabel *>(QStringLiteral("activityText"));
    EXPECT_TRUE(activity->isVisible());
    EXPECT_EQ(activity->text(), QStringLiteral("Searching MusicBrainz…"));
    EXPECT_FALSE(searchButton->isEnabled());
    h.service->hold = false;
    ASSERT_TRUE(h.settle(sheet->model()));
    EXPECT_EQ(h.service->requests, 1);
    EXPECT_FALSE(activity->isVisible());

    ASSERT_TRUE(results->isVisible());
    ASSERT_EQ(results->count(), 2);
    EXPECT_EQ(results->item(0)->text(), QStringLiteral("Night Ferry"));
    EXPECT_EQ(results->accessibleName(), QStringLiteral("Matching editions"));
    EXPECT_FALSE(review->isEnabled());

    // The rectangle is in the viewport's coordinates, so the click has to go to viewport() and not
    // to the list itself.
    const QRect row = results->visualItemRect(results->item(0));
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(sheet->model().selection(), QUuid::fromString(singleRelease));
    ASSERT_TRUE(review->isEnabled());
    review->click();
    // Waits on the sheet's model. The Harness's own model never started anything, so settle()
    // without an argument would return at once.
    ASSERT_TRUE(h.settle(sheet->model()));

    auto *tracks = sheet->findChild<QListWidget *>(QStringLiteral("trackList"));
    ASSERT_TRUE(tracks->isVisible());
    EXPECT_EQ(tracks->count(), 2);
    EXPECT_EQ(tracks->accessibleName(), QStringLiteral("Edition track list"));
    // The picker exists but is hidden, as there is just one fitting disc.
    EXPECT_FALSE(sheet->findChild<QComboBox *>(QStringLiteral("discPicker"))->isVisible());
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("resultTitle"))->text(), QStringLiteral("Night Ferry"));
    ASSERT_TRUE(use->isVisible() && use->isEnabled());
    EXPECT_FALSE(review->isVisible());

    // Refused: the problem line shows and the sheet stays.
    h.accept = false;
    // Sent to the list and not to a button: Return has to pass up to the sheet and trigger
    // whichever button is the default on this page.
    QTest::keyClick(tracks, Qt::Key_Return); // "Use This Edition" is the default button here
    ASSERT_EQ(h.applied.size(), 1u);
    auto *issue = sheet->findChild<QLabel *>(QStringLiteral("issueText"));
    EXPECT_TRUE(issue->isVisible());
    EXPECT_EQ(issue->text(), QStringLiteral("The inserted CD changed. Close this search and try again."));
    EXPECT_EQ(issue->textFormat(), Qt::PlainText);
    EXPECT_TRUE(sheet->isVisible());

    h.accept = true;
    use->click();
    EXPECT_EQ(h.applied.size(), 2u);
    // Deletion after closing is put off to the event loop, so the pointer turns null only after
    // some events have run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
}

TEST(CDAlbumSearchSheet, DiscPickerAndEscape) {
    Harness h;
    auto *sheet = new CDAlbumSearchSheet(
        new CDAlbumSearch(fakeClient(h.service), QStringLiteral("Harbour Lights"), QStringLiteral("Night Ferry"),
                          h.applyCallback()));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<CDAlbumSearchSheet> alive(sheet);
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Reaches the second page through the model, not the widgets, because the clicks are covered
    // by the test above. The sheet has to follow changes that didn't start in it.
    sheet->model().search();
    ASSERT_TRUE(h.settle(sheet->model()));
    sheet->model().setSelection(QUuid::fromString(doubleRelease));
    sheet->model().review();
    ASSERT_TRUE(h.settle(sheet->model()));

    auto *picker = sheet->findChild<QComboBox *>(QStringLiteral("discPicker"));
    auto *use = sheet->findChild<QPushButton *>(QStringLiteral("useButton"));
    auto *choose = sheet->findChild<QWidget *>(QStringLiteral("chooseDiscState"));
    ASSERT_TRUE(picker->isVisible());
    // The prompt and two discs. Entry 0 means no choice and entry n stands for disc index n - 1,
    // so choosing entry 2 gives selectedDisc() 1.
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("Choose a disc"));
    EXPECT_EQ(picker->itemText(2), QStringLiteral("Disc 2"));
    EXPECT_TRUE(choose->isVisible());
    EXPECT_EQ(choose->findChild<QLabel *>(QStringLiteral("emptyTitle"))->text(), QStringLiteral("Choose a Disc"));
    EXPECT_FALSE(use->isEnabled());
    picker->setCurrentIndex(2);
    EXPECT_EQ(sheet->model().selectedDisc(), 1);
    EXPECT_TRUE(use->isEnabled());
    // Going back to the prompt has to withdraw the choice and disable the button again, not keep
    // the last disc.
    picker->setCurrentIndex(0);
    EXPECT_FALSE(use->isEnabled());

    sheet->findChild<QPushButton *>(QStringLiteral("backButton"))->click();
    // The list still marks the chosen release after the way back, so the user doesn't have to look
    // for it again.
    EXPECT_EQ(sheet->findChild<QListWidget *>(QStringLiteral("resultsList"))->selectedItems().size(), 1);

    // Escape closes the sheet, cancelling a search under way.
    h.service->hold = true;
    // hold is never cleared after this, so the request can end only by cancellation, and the sheet
    // must be able to close without waiting for a reply.
    sheet->model().search();
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
    EXPECT_TRUE(h.applied.empty());
}

TEST(CDAlbumSearchSheet, TitleIsAHeading) {
    CDAlbumSearchSheet sheet(discWithTracks(1), QStringLiteral("A"), QStringLiteral("B"), nullptr);
    // The loop skips labels that don't match, so without this flag a changed title would let the
    // test pass with nothing checked.
    bool found = false;
    for (QLabel *label : sheet.findChildren<QLabel *>()) {
        if (label->text() != QStringLiteral("Search by Artist & Album"))
            continue;
        found = true;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->role(), QAccessible::Heading);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_TRUE(found);
    // Artist and release names come from outside. With its default format a QLabel would read text
    // that looks like markup as rich text, so the labels are held to plain text.
    for (QLabel *label : sheet.findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(CDAlbumSearchSheet, CaptionsAndProblemsReadOnLightAndDark) {
    // The field captions, as drawn, and the problem line's orange reach 4.5:1 on the sheet.
    test::onLightAndDark([] {
        // A new sheet for each run of the lambda, so its colours are taken under the appearance
        // being tested. An assertion that fails in here leaves the lambda, not the test.
        CDAlbumSearchSheet sheet(discWithTracks(1), QStringLiteral("A"), QStringLiteral("B"), nullptr);
        // The captions are measured from drawn pixels, so the sheet has to be on screen first.
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        int captions = 0;
        for (QLabel *label : sheet.findChildren<QLabel *>()) {
            if (label->text() != QStringLiteral("Artist") && label->text() != QStringLiteral("Album"))
                continue;
            ++captions;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_GE(test::textContrast(test::drawnArea(sheet, label)), 4.5);
        }
        // Both captions must have been found and measured, or the loop could have checked nothing.
        EXPECT_EQ(captions, 2);
        auto *issue = sheet.findChild<QLabel *>(QStringLiteral("issueText"));
        ASSERT_NE(issue, nullptr);
        // There is no problem to show at this point, so the label's colour is read from its
        // palette and set against the window colour, instead of being measured as drawn like the
        // captions.
        EXPECT_GE(test::contrastRatio(issue->palette().color(QPalette::WindowText),
                                      sheet.palette().color(QPalette::Window)),
                  4.5);
    });
}
