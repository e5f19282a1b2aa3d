#pragma once
// The edition search sheet: a window-modal dialog over a CDAlbumSearch view-model. The search
// page has the artist and album fields, "Search" and the list of matching releases; the review
// page the chosen release's disc picker and track list. Texts from outside are shown as plain text.
//
// The main window opens one for its current disc and closes it when that disc changes:
//   auto *sheet = new CDAlbumSearchSheet(disc, artist, album, apply, window);
//   sheet->setAttribute(Qt::WA_DeleteOnClose);
//   sheet->open();
// Closing the sheet in any way cancels its running work.
//
// Child widgets carry object names for tests: "artistField", "albumField", "searchButton",
// "resultsList", "reviewButton", "backButton", "discPicker", "trackList", "useButton",
// "cancelButton", "issueText", "activityText", "spinner", "emptyState" (search page) and
// "chooseDiscState" (review page).
#include "metadata/CDAlbumSearch.h"

#include <QDialog>

#include <optional>
#include <utility>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace tavro {

class CDAlbumSearchSheet : public QDialog {
public:
    CDAlbumSearchSheet(AudioCDDisc disc, QString artist, QString album, CDAlbumSearch::Apply apply,
                       QWidget *parent = nullptr);
    // Shows a view-model of one's own; the sheet takes ownership of it.
    explicit CDAlbumSearchSheet(CDAlbumSearch *model, QWidget *parent = nullptr);

    CDAlbumSearch &model() const { return *model_; }

    static constexpr int width = 615;
    static constexpr int height = 465;

private:
    void build();
    QWidget *buildSearchPage();
    QWidget *buildReviewPage();
    // Brings every widget in line with the view-model.
    void sync();
    void syncResults();
    void syncTracks();
    void selectionChangedInList();

    CDAlbumSearch *model_;
    bool syncing_ = false;
    int shownResultsRevision_ = -1;
    int shownEditionsRevision_ = -1;
    std::optional<std::pair<int, int>> shownTracks_; // editions revision and disc of the track list

    QStackedWidget *pages_ = nullptr;
    QWidget *searchPage_ = nullptr;
    QWidget *reviewPage_ = nullptr;
    QLineEdit *artistField_ = nullptr;
    QLineEdit *albumField_ = nullptr;
    QPushButton *searchButton_ = nullptr;
    QStackedWidget *searchContent_ = nullptr;
    QListWidget *resultsList_ = nullptr;
    QWidget *emptyState_ = nullptr;
    QPushButton *backButton_ = nullptr;
    QWidget *resultHeader_ = nullptr;
    QLabel *resultTitle_ = nullptr;
    QLabel *resultArtist_ = nullptr;
    QWidget *discRow_ = nullptr;
    QComboBox *discPicker_ = nullptr;
    QStackedWidget *reviewContent_ = nullptr;
    QWidget *chooseDiscState_ = nullptr;
    QListWidget *trackList_ = nullptr;
    QWidget *issueRow_ = nullptr;
    QLabel *issueText_ = nullptr;
    QWidget *spinner_ = nullptr;
    QLabel *activityText_ = nullptr;
    QPushButton *cancelButton_ = nullptr;
    QPushButton *reviewButton_ = nullptr;
    QPushButton *useButton_ = nullptr;
};

} // namespace tavro
