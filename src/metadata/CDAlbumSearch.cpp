/*
 * Runs a manual album search in two steps, finding releases by artist and album and then loading
 * the editions of the selected one, and hands the chosen edition to a callback. Both steps go
 * through run(), which sets activity_ and starts a task; runWork() awaits it, records a failure
 * text, clears activity_ and emits changed(). While activity_ is set, new searches, reviews and
 * selection changes are refused, so one task runs at a time. The coroutines hold the object
 * through a QPointer and test it after each wait, since it may be destroyed meanwhile.
 */
#include "metadata/CDAlbumSearch.h"

#include "common/Text.h"

namespace tavro {

const QString CDAlbumSearch::searchingActivity = QStringLiteral("Searching MusicBrainz…");
const QString CDAlbumSearch::loadingActivity = QStringLiteral("Loading track list…");
const QString CDAlbumSearch::searchFailed = QStringLiteral("MusicBrainz couldn’t complete the search. Try again.");
const QString CDAlbumSearch::loadFailed =
    QStringLiteral("MusicBrainz couldn’t load this edition. Try again or choose another.");
const QString CDAlbumSearch::noFittingDisc =
    QStringLiteral("This edition has no CD track list that matches the inserted disc. Choose another edition.");
const QString CDAlbumSearch::editionRefused =
    QStringLiteral("The inserted CD changed. Close this search and try again.");

CDAlbumSearch::CDAlbumSearch(AudioCDDisc disc, QString artist, QString album, Apply apply, QObject *parent)
    : CDAlbumSearch(CDAlbumSearchClient(std::move(disc)), std::move(artist), std::move(album), std::move(apply),
                    parent) {}

CDAlbumSearch::CDAlbumSearch(CDAlbumSearchClient client, QString artist, QString album, Apply apply, QObject *parent)
    : QObject(parent),
      artist_(std::move(artist)),
      album_(std::move(album)),
      client_(std::move(client)),
      apply_(std::move(apply)) {}

// Cancelling doesn't end the coroutine on the spot; it may resume after this object is gone, and
// its QPointer is null by then.
CDAlbumSearch::~CDAlbumSearch() { close(); }

void CDAlbumSearch::setArtist(const QString &artist) {
    // An unchanged value emits nothing, so a view that writes its text back from a changed()
    // handler doesn't loop.
    if (artist == artist_)
        return;
    artist_ = artist;
    emit changed();
}

void CDAlbumSearch::setAlbum(const QString &album) {
    if (album == album_)
        return;
    album_ = album;
    emit changed();
}

void CDAlbumSearch::setSelection(const std::optional<QUuid> &selection) {
    // The list is disabled while work runs: the row under review must stay the selected one.
    if (activity_ || selection == selection_) {
        emit changed(); // lets a view that moved on its own snap back
        return;
    }
    selection_ = selection;
    emit changed();
}

void CDAlbumSearch::setSelectedDisc(const std::optional<int> &index) {
    std::optional<int> chosen = index;
    // An index outside the list means no disc: with two editions, 0 and 1 are kept, while 2 and -1
    // clear the choice.
    if (chosen && (*chosen < 0 || *chosen >= int(editions_.size())))
        chosen.reset();
    if (chosen == selectedDisc_)
        return;
    selectedDisc_ = chosen;
    emit changed();
}

// The selection is only an ID and isn't checked when set, so one that matches no current row gives
// no result here.
std::optional<AudioCDMetadata::SearchResult> CDAlbumSearch::selectedResult() const {
    if (!results_ || !selection_)
        return std::nullopt;
    for (const AudioCDMetadata::SearchResult &row : *results_)
        if (row.id == *selection_)
            return row;
    return std::nullopt;
}

std::optional<AudioCDMetadata> CDAlbumSearch::edition() const {
    // The range is tested again because editions_ can be replaced or cleared independently of the
    // index.
    if (!selectedDisc_ || *selectedDisc_ < 0 || *selectedDisc_ >= int(editions_.size()))
        return std::nullopt;
    return editions_[size_t(*selectedDisc_)];
}

bool CDAlbumSearch::canSearch() const {
    return !activity_ && !Text::trimmed(artist_).isEmpty() && !Text::trimmed(album_).isEmpty();
}

QString CDAlbumSearch::trackCountDescription() const {
    const qsizetype count = qsizetype(client_.disc.tracks.size());
    if (count == 1)
        return QStringLiteral("The inserted CD has one track.");
    return QStringLiteral("The inserted CD has %1 tracks.").arg(count);
}

// Entry 0 is the prompt, so entry n stands for editions_[n - 1]. With fewer than two editions
// there is nothing to choose: reviewWork() selects a single one itself.
QStringList CDAlbumSearch::discChoices() const {
    if (editions_.size() < 2)
        return {};
    QStringList choices{QStringLiteral("Choose a disc")};
    for (const AudioCDMetadata &edition : editions_)
        choices.append(QStringLiteral("Disc %1").arg(edition.discNumber));
    return choices;
}

QString CDAlbumSearch::caption(const AudioCDMetadata::SearchResult &result) {
    QStringList parts{result.artist};
    for (const std::optional<QString> &part : {result.date, result.country, result.disambiguation})
        if (part)
            parts.append(*part);
    parts += result.formats;
    parts += result.catalogNumbers;
    // Qt compares null and empty strings as equal, so this drops every empty part and no doubled
    // separator appears. Artist "A", no date, country "GB" and format "CD" give "A · GB · CD".
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" · "));
}

bool CDAlbumSearch::showsTrackArtist(const AudioCDMetadata &edition, const AudioCDMetadata::Track &track) {
    return !Text::canonicallyEqual(track.artist, edition.artist);
}

void CDAlbumSearch::search() {
    if (!canSearch())
        return;
    // Old rows go before the request, so after a failure results_ stays unset, which differs from
    // the empty list of a search that found nothing. run() emits the changed() for these resets.
    selection_.reset();
    results_.reset();
    ++resultsRevision_;
    QPointer<CDAlbumSearch> self(this);
    // The texts are copied now, so edits made during the request don't affect it. searchWork()
    // takes them by value again, because its coroutine frame must not refer to the lambda's
    // captures.
    run(searchingActivity, searchFailed,
        [self, client = client_, artist = artist_, album = album_](CancellationToken token) {
            return searchWork(self, client, artist, album, token);
        });
}

void CDAlbumSearch::review() {
    if (activity_)
        return;
    const std::optional<AudioCDMetadata::SearchResult> row = selectedResult();
    if (!row)
        return;
    QPointer<CDAlbumSearch> self(this);
    run(loadingActivity, loadFailed, [self, client = client_, releaseID = row->id](CancellationToken token) {
        return reviewWork(self, client, releaseID, token);
    });
}

void CDAlbumSearch::useEdition() {
    // A copy, so the edition stays valid even if the callback changes or destroys this object.
    const std::optional<AudioCDMetadata> chosen = edition();
    if (!chosen)
        return;
    QPointer<CDAlbumSearch> self(this);
    // A missing callback counts as a refusal. The callback may delete this object, hence the test
    // of self before any member is touched.
    const bool taken = apply_ && apply_(*chosen);
    if (!self)
        return;
    if (taken) {
        // Nothing may follow this signal, as its receiver may destroy the object.
        emit dismissRequested();
        return;
    }
    issue_ = editionRefused;
    emit changed();
}

// Goes back from the editions to the rows: results_ and selection_ are kept, so the list reappears
// as it was left.
void CDAlbumSearch::showSearchResults() {
    editions_.clear();
    ++editionsRevision_;
    selectedDisc_.reset();
    issue_.reset();
    emit changed();
}

void CDAlbumSearch::close() {
    // activity_ isn't cleared here; that happens when the cancelled task reaches the end of
    // runWork().
    if (task_.isValid())
        task_.cancel();
}

void CDAlbumSearch::run(const QString &activityText, const QString &failureText, Work work) {
    issue_.reset();
    activity_ = activityText;
    emit changed();
    QPointer<CDAlbumSearch> self(this);
    // The work can run to its end inside start(), and a changed() handler may then have deleted
    // this object. Storing the handle regardless would leave a finished task in task_ after
    // runWork() had cleared it.
    TaskHandle<void> handle = TaskHandle<void>::start(
        [self, failureText, work](CancellationToken token) { return runWork(self, failureText, work, token); });
    // Work that ended at once (no request to make) has already cleared its activity.
    if (self && activity_)
        task_ = handle;
}

Task<void> CDAlbumSearch::runWork(QPointer<CDAlbumSearch> self, QString failureText, Work work,
                                  CancellationToken token) {
    bool failed = false;
    try {
        Task<void> running = work(token);
        co_await running;
    } catch (...) {
        failed = true; // the error itself is never shown
    }
    if (!self)
        co_return;
    // A cancelled task ends without a message, even if the error it ended with was another one.
    if (failed && !token.isCancelled())
        self->issue_ = failureText;
    // Both are cleared before the signal, so a handler of changed() can already start the next
    // search without its state being overwritten here.
    self->activity_.reset();
    self->task_ = {};
    emit self->changed();
}

Task<void> CDAlbumSearch::searchWork(QPointer<CDAlbumSearch> self, CDAlbumSearchClient client, QString artist,
                                     QString album, CancellationToken token) {
    Task<std::vector<AudioCDMetadata::SearchResult>> searching = client.search(artist, album, token);
    std::vector<AudioCDMetadata::SearchResult> rows = co_await searching;
    token.check();
    if (!self)
        throw CancellationError();
    self->results_ = std::move(rows);
    ++self->resultsRevision_;
}

Task<void> CDAlbumSearch::reviewWork(QPointer<CDAlbumSearch> self, CDAlbumSearchClient client, QUuid releaseID,
                                     CancellationToken token) {
    Task<std::vector<AudioCDMetadata>> loading = client.editions(releaseID, token);
    std::vector<AudioCDMetadata> editions = co_await loading;
    token.check();
    if (!self)
        throw CancellationError();
    if (editions.empty()) {
        // An unsuitable release isn't an exception. The message survives because runWork() sets
        // issue_ only when the work threw, and editions_ keeps its earlier content.
        self->issue_ = noFittingDisc;
        co_return;
    }
    // Must precede the move below, which leaves the local vector without a dependable size. A
    // single edition is selected at once; with several the user has to choose.
    self->selectedDisc_ = editions.size() == 1 ? std::optional<int>(0) : std::nullopt;
    self->editions_ = std::move(editions);
    ++self->editionsRevision_;
}

} // namespace tavro
