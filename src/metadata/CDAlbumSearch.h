#pragma once
// The state and behaviour of the edition search sheet, apart from its widgets (see
// CDAlbumSearchSheet): the user searches releases by artist and album, reviews the track list of
// one release and hands the chosen edition to the rip library through the apply callback.
// Lives on the GUI thread; runs at most one piece of network work at a time and cancels it when
// the sheet goes away. Every change of state is announced by changed().
#include "common/Async.h"
#include "metadata/AudioCDMetadata.h"
#include "metadata/CDAlbumSearchClient.h"
#include "model/AudioCDDisc.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

class CDAlbumSearch : public QObject {
    Q_OBJECT

public:
    // Hands an edition to the rip library: true when it was taken (and is now shown), false when
    // it was refused and nothing changed.
    using Apply = std::function<bool(const AudioCDMetadata &)>;

    // Texts of the sheet.
    static const QString searchingActivity;     // "Searching MusicBrainz…"
    static const QString loadingActivity;       // "Loading track list…"
    static const QString searchFailed;          // "MusicBrainz couldn’t complete the search. Try again."
    static const QString loadFailed;            // "MusicBrainz couldn’t load this edition. Try again or choose another."
    static const QString noFittingDisc;         // "This edition has no CD track list that matches …"
    static const QString editionRefused;        // "The inserted CD changed. Close this search and try again."

    // The search is for disc; artist and album fill the two fields.
    CDAlbumSearch(AudioCDDisc disc, QString artist, QString album, Apply apply, QObject *parent = nullptr);
    // The same with a client of one's own (tests inject its network services).
    CDAlbumSearch(CDAlbumSearchClient client, QString artist, QString album, Apply apply, QObject *parent = nullptr);
    // Cancels running work.
    ~CDAlbumSearch() override;

    // ---- State ----
    const QString &artist() const { return artist_; }
    const QString &album() const { return album_; }
    void setArtist(const QString &artist);
    void setAlbum(const QString &album);
    // Nothing: not searched yet, or a search runs. Empty: searched without a match.
    const std::optional<std::vector<AudioCDMetadata::SearchResult>> &results() const { return results_; }
    const std::optional<QUuid> &selection() const { return selection_; }
    void setSelection(const std::optional<QUuid> &selection);
    // The editions of the reviewed release; the review page shows while this is not empty.
    const std::vector<AudioCDMetadata> &editions() const { return editions_; }
    const std::optional<int> &selectedDisc() const { return selectedDisc_; }
    void setSelectedDisc(const std::optional<int> &index);
    const std::optional<QString> &issue() const { return issue_; }
    // The label of the running work; set exactly while work runs.
    const std::optional<QString> &activity() const { return activity_; }
    const CDAlbumSearchClient &client() const { return client_; }
    // Raised whenever results (editions) are replaced, so views rebuild their lists only then.
    int resultsRevision() const { return resultsRevision_; }
    int editionsRevision() const { return editionsRevision_; }

    // ---- Derived ----
    // The row of results whose id is the selection.
    std::optional<AudioCDMetadata::SearchResult> selectedResult() const;
    // The edition at selectedDisc, when that lies within editions.
    std::optional<AudioCDMetadata> edition() const;
    // No work runs and both terms are non-blank.
    bool canSearch() const;
    bool canReview() const { return !activity_ && selectedResult().has_value(); }
    bool showsReviewPage() const { return !editions_.empty(); }

    // ---- Texts that depend on state ----
    // "The inserted CD has one track." or "The inserted CD has N tracks."
    QString trackCountDescription() const;
    // "Choose a disc" followed by "Disc N" per edition, when there are two or more; else nothing.
    QStringList discChoices() const;
    // A result's second line: artist, date, country, disambiguation, formats and catalogue numbers,
    // the non-empty ones joined with " · ".
    static QString caption(const AudioCDMetadata::SearchResult &result);
    // Whether a track's row shows its artist: only when it differs from the edition's.
    static bool showsTrackArtist(const AudioCDMetadata &edition, const AudioCDMetadata::Track &track);

    // ---- Operations ----
    // Searches for the two terms (the "Search" button and Return in a field); nothing unless canSearch.
    void search();
    // Loads the selected result's editions ("Review Edition"); nothing while work runs or no row is selected.
    void review();
    // Offers the chosen edition to the rip library ("Use This Edition"); closes the sheet when it
    // was taken, shows a problem line when it was refused.
    void useEdition();
    // Back from the review page to the results as they were ("Search Results").
    void showSearchResults();
    // The sheet went away: running work is cancelled and its outcome dropped.
    void close();

signals:
    void changed();
    // The sheet should close (an edition was taken).
    void dismissRequested();

private:
    using Work = std::function<Task<void>(CancellationToken)>;
    // Runs one piece of work with an activity label; a failure that is not a cancellation shows
    // failureText (never the error itself).
    void run(const QString &activityText, const QString &failureText, Work work);
    static Task<void> runWork(QPointer<CDAlbumSearch> self, QString failureText, Work work, CancellationToken token);
    static Task<void> searchWork(QPointer<CDAlbumSearch> self, CDAlbumSearchClient client, QString artist,
                                 QString album, CancellationToken token);
    static Task<void> reviewWork(QPointer<CDAlbumSearch> self, CDAlbumSearchClient client, QUuid releaseID,
                                 CancellationToken token);

    QString artist_;
    QString album_;
    std::optional<std::vector<AudioCDMetadata::SearchResult>> results_;
    std::optional<QUuid> selection_;
    std::vector<AudioCDMetadata> editions_;
    std::optional<int> selectedDisc_;
    std::optional<QString> issue_;
    std::optional<QString> activity_;
    TaskHandle<void> task_;
    CDAlbumSearchClient client_;
    Apply apply_;
    int resultsRevision_ = 0;
    int editionsRevision_ = 0;
};

} // namespace tavro
