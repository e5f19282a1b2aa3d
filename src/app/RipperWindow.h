#pragma once
// The content of the program's main window: a sidebar with the two pages and a detail column with
// the page's toolbar, the activity bar and the page itself. Everything it shows is read from the
// RipLibrary, and every control calls one library operation. The pages' own contents (rip page,
// rip controls, history page) are separate widgets installed with setRipPage, setRipControls and
// setHistoryPage; until then simple placeholders stand in.
//
// View state of its own: the selected page (none when the sidebar selection is cleared), the
// selected history record, the disc of an open edition search and the duplicate-rip dialog.
#include "library/RipLibrary.h"
#include "metadata/CDAlbumSearchClient.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace tavro {

class HistoryProblemBanner;

enum class RipperPage { rip, history };

namespace RipperPages {
// Every page, in sidebar order.
std::vector<RipperPage> all();
// "Rip CD", "Rip History": the page's raw value and title.
QString rawValue(RipperPage page);
// Exactly one of the two titles gives a page; any other text gives none.
std::optional<RipperPage> fromRawValue(const QString &rawValue);
QString symbol(RipperPage page);
} // namespace RipperPages

class RipperWindow : public QWidget {
    Q_OBJECT

public:
    // What the edition search sheet starts with for one disc.
    struct SearchSheet {
        AudioCDDisc disc;
        CDAlbumSearchClient client;
        QString artist;
        QString album;
        // Takes the chosen edition; true when the library took it (the sheet then closes itself).
        std::function<bool(AudioCDMetadata edition)> apply;
    };
    // Presents the sheet (non-blocking); dismiss closes it again. Calls closeSearch when it closes.
    struct SearchPresenter {
        std::function<void(SearchSheet sheet)> present;
        std::function<void()> dismiss;
    };

    struct Platform {
        // Shows the "Rip this CD again?" dialog: true for "Rip Again", false for Cancel or dismissal.
        std::function<bool()> confirmRipAgain;
        // Shows a folder in the file manager with the folder selected.
        std::function<void(QString folder)> revealInFileManager;
        // Shows a file in the file manager with the file selected (never opens it).
        std::function<void(QString file)> revealFileInFileManager;
        static Platform standard();
    };

    explicit RipperWindow(RipLibrary *library, QWidget *parent = nullptr);
    RipperWindow(RipLibrary *library, Platform platform, QWidget *parent = nullptr);
    ~RipperWindow() override;

    RipLibrary *library() const { return library_; }

    // ---- View state ----
    std::optional<RipperPage> page() const { return page_; }
    void setPage(std::optional<RipperPage> page);
    const std::optional<QString> &selectedRip() const { return selectedRip_; }
    void setSelectedRip(std::optional<QString> folder);
    const std::optional<AudioCDDisc> &searchingDisc() const { return searchingDisc_; }
    // Opens the edition search for a disc (none closes it).
    void setSearchingDisc(std::optional<AudioCDDisc> disc);
    // The sheet's content for the disc being searched; none while no search is open.
    std::optional<SearchSheet> searchSheet() const;
    // The default presenter shows the edition search sheet as a window-modal dialog.
    void setSearchPresenter(SearchPresenter presenter) { searchPresenter_ = std::move(presenter); }
    // The open search sheet of the default presenter, if any.
    QDialog *searchDialog() const { return searchDialog_; }
    // Whether this build has the edition search sheet.
    static bool hasSearchSheet();
    // Called when the sheet closes by any means.
    void closeSearch();
    bool confirmDuplicate() const { return confirmDuplicate_; }
    // With true, shows the duplicate-rip dialog; "Rip Again" starts the rip. Ends false.
    void setConfirmDuplicate(bool value);

    // ---- Titles ----
    // "Rip History" on the history page, else "Rip CD".
    QString detailTitle() const;
    static QString sidebarTitle() { return QStringLiteral("Tavro CD Ripper"); }

    // ---- The pages' contents (the window takes ownership; the placeholder goes) ----
    void setRipPage(QWidget *page);
    void setRipControls(QWidget *controls);
    void setHistoryPage(QWidget *page);
    QWidget *ripPage() const { return ripPage_; }
    QWidget *ripControls() const { return ripControls_; }
    QWidget *historyPage() const { return historyPage_; }
    // The page shown in the detail column now.
    QWidget *currentPageWidget() const;

    // The square cover tile: the image of `file` fitted into size × size, or the disc symbol at a
    // third of the size when there is no file or it is no loadable image.
    static QWidget *cover(std::optional<QString> file, int size, QWidget *parent = nullptr);

    // ---- Parts, for tests ----
    QListWidget *sidebar() const { return sidebar_; }
    QToolBar *toolbar() const { return toolbar_; }
    QLabel *titleLabel() const { return titleLabel_; }
    QAction *importHistoryAction() const { return importHistoryAction_; }
    QAction *refreshAction() const { return refreshAction_; }
    QAction *ejectAction() const { return ejectAction_; }
    QWidget *activityBar() const { return activity_; }
    QWidget *progressRow() const { return progressRow_; }
    QLabel *progressLabel() const { return progressLabel_; }
    QPushButton *progressCancelButton() const { return progressCancel_; }
    QProgressBar *progressBar() const { return progressBar_; }
    QWidget *statusRow() const { return statusRow_; }
    QLabel *statusIcon() const { return statusIcon_; }
    QLabel *statusText() const { return statusText_; }
    // Above the problem line of a rip that failed: "The rip failed. Nothing was saved."
    QLabel *statusTitle() const { return statusTitle_; }
    QPushButton *showInFileManagerButton() const { return showInFileManager_; }
    QToolButton *dismissButton() const { return dismiss_; }
    QPushButton *statusCancelButton() const { return statusCancel_; }
    HistoryProblemBanner *historyProblemBanner() const { return historyProblem_; }

signals:
    void pageChanged();
    void searchingDiscChanged();
    // The content was shown for the first time (the start-up tasks attach here).
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout();
    void observeLibrary();
    void updateActivity();
    void updateToolbar();
    void updateDetail();
    void replacePage(QWidget *&slot, QWidget *page);
    void discIdentityChanged();
    void presentSearchSheet(SearchSheet sheet);
    void dismissSearchSheet();

    RipLibrary *library_;
    Platform platform_;
    std::optional<RipperPage> page_ = RipperPage::rip;
    std::optional<QString> selectedRip_;
    std::optional<AudioCDDisc> searchingDisc_;
    bool confirmDuplicate_ = false;
    SearchPresenter searchPresenter_;
    QPointer<QDialog> searchDialog_;
    std::optional<AudioCDIdentity> shownDiscID_;
    bool shown_ = false;

    QSplitter *splitter_ = nullptr;
    QListWidget *sidebar_ = nullptr;
    QToolBar *toolbar_ = nullptr;
    QLabel *titleLabel_ = nullptr;
    QAction *importHistoryAction_ = nullptr;
    QAction *refreshAction_ = nullptr;
    QAction *ejectAction_ = nullptr;
    QWidget *activity_ = nullptr;
    QWidget *progressRow_ = nullptr;
    QLabel *progressLabel_ = nullptr;
    QPushButton *progressCancel_ = nullptr;
    QProgressBar *progressBar_ = nullptr;
    QWidget *statusRow_ = nullptr;
    QLabel *statusIcon_ = nullptr;
    QLabel *statusText_ = nullptr;
    QLabel *statusTitle_ = nullptr;
    // The problem line of the rip that ended last when that rip failed (ended with a problem, no
    // album and no status line); none while a rip runs.
    std::optional<QString> failedRip_;
    bool wasRipping_ = false;
    QPushButton *showInFileManager_ = nullptr;
    QToolButton *dismiss_ = nullptr;
    QPushButton *statusCancel_ = nullptr;
    HistoryProblemBanner *historyProblem_ = nullptr;
    QStackedWidget *pages_ = nullptr;
    QWidget *ripColumn_ = nullptr;
    QVBoxLayout *ripColumnLayout_ = nullptr;
    QWidget *ripPage_ = nullptr;
    QWidget *ripControls_ = nullptr;
    QWidget *historyPage_ = nullptr;
};

} // namespace tavro
