/*
 * Lays out the main window and keeps it in step with the rip library. Buttons call the library,
 * and its change signals lead back to updateActivity and updateToolbar, which work out what to
 * show from the library's current state. buildLayout has to run before these, as it creates the
 * widgets they touch. Pages start as placeholders and are swapped in through replacePage. An
 * edition search lives in searchingDisc_: setting it presents a sheet, and closing the sheet or
 * changing the disc clears it.
 */
#include "app/RipperWindow.h"

#include "app/BusyBar.h"
#include "app/DesktopOpener.h"
#include "app/HistoryProblemBanner.h"
#include "app/PageKit.h"
#include "app/Symbols.h"

// The edition search sheet comes with the disc metadata layer; without it no sheet is shown.
#if __has_include("metadata/CDAlbumSearchSheet.h")
#include "metadata/CDAlbumSearchSheet.h"
// Settles at compile time both what hasSearchSheet answers and whether presentSearchSheet builds a
// dialog.
#define TAVRO_HAVE_SEARCH_SHEET 1
#endif

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tavro {

// ---- Pages ----

std::vector<RipperPage> RipperPages::all() { return {RipperPage::rip, RipperPage::history}; }

// The same text is the sidebar label, the value stored in the sidebar item and the key
// fromRawValue looks up, so changing it here changes all three together.
QString RipperPages::rawValue(RipperPage page) {
    return page == RipperPage::rip ? QStringLiteral("Rip CD") : QStringLiteral("Rip History");
}

// Compares the text exactly: "Rip History" gives the history page, while "rip history" gives
// nothing.
std::optional<RipperPage> RipperPages::fromRawValue(const QString &rawValue) {
    for (RipperPage page : all())
        if (RipperPages::rawValue(page) == rawValue)
            return page;
    return std::nullopt;
}

QString RipperPages::symbol(RipperPage page) {
    return page == RipperPage::rip ? QStringLiteral("opticaldisc") : QStringLiteral("clock.arrow.circlepath");
}

namespace {

constexpr int pageRole = Qt::UserRole + 1;
// Resolution of the progress bar, which takes whole numbers: a fraction of 0.25 becomes step 250.
constexpr int progressSteps = 1000;

// Fills a page slot until replacePage puts the real widget there. Disabling the label greys its
// text.
QLabel *placeholder(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return label;
}

bool confirmRipAgainBox() {
    QMessageBox box(QApplication::activeWindow());
    box.setText(QStringLiteral("Rip this CD again?"));
    box.setInformativeText(QStringLiteral("A new album folder will be created for this rip."));
    pages::fitToTitle(box);
    QPushButton *again = box.addButton(QStringLiteral("Rip Again"), QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(again);
    box.setEscapeButton(cancel);
    box.exec();
    // Comparing the clicked button makes Escape or closing the box count as "no", although Rip
    // Again is the default for Enter.
    return box.clickedButton() == again;
}

// The filled rounded square with the cover image or the disc symbol.
class CoverTile : public QWidget {
public:
    // A file that cannot be read leaves the image null, which is treated just like having no file:
    // the tile shows the disc symbol and hasImage() is false.
    CoverTile(std::optional<QString> file, int size, QWidget *parent) : QWidget(parent), size_(size) {
        setFixedSize(size, size);
        if (file) {
            QImageReader reader(*file);
            // Applies the orientation stored in the image's metadata, so a rotated photo appears
            // upright.
            reader.setAutoTransform(true);
            image_ = reader.read();
        }
        if (image_.isNull())
            Symbols::tag(this, QStringLiteral("opticaldisc"));
        setAccessibleName(QString());
    }
    bool hasImage() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(rect(), 9, 9);
        // Clipping to the rounded shape also cuts the corners of the image drawn later, not just
        // those of the fill.
        painter.setClipPath(clip);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.1);
        painter.fillPath(clip, fill);
        if (!image_.isNull()) {
            // Fits the whole image without cropping. In a 60-pixel tile a 1000 by 500 image is
            // drawn 60 by 30 and centred, with the fill visible above and below.
            QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
            QRect target(QPoint(0, 0), fitted);
            target.moveCenter(rect().center());
            painter.drawImage(target, image_);
        } else {
            const int side = size_ / 3;
            QRect target(0, 0, side, side);
            target.moveCenter(rect().center());
            painter.setOpacity(0.6);
            Symbols::icon(QStringLiteral("opticaldisc")).paint(&painter, target);
        }
    }

private:
    int size_;
    QImage image_;
};

} // namespace

RipperWindow::Platform RipperWindow::Platform::standard() {
    Platform platform;
    platform.confirmRipAgain = confirmRipAgainBox;
    platform.revealInFileManager = [](QString folder) { DesktopOpener::standard().revealFolder(std::move(folder)); };
    platform.revealFileInFileManager = [](QString file) { DesktopOpener::standard().revealFile(std::move(file)); };
    return platform;
}

RipperWindow::RipperWindow(RipLibrary *library, QWidget *parent)
    : RipperWindow(library, Platform::standard(), parent) {}

RipperWindow::RipperWindow(RipLibrary *library, Platform platform, QWidget *parent)
    : QWidget(parent), library_(library), platform_(std::move(platform)) {
    // Records the disc that is already current, so a later discChanged for that same disc is not
    // taken for a change of disc.
    if (library_->disc())
        shownDiscID_ = library_->disc()->id;
    // The default presenter uses this window's own sheet. setSearchingDisc and discIdentityChanged
    // go through its two functions and never open or close the dialog directly.
    searchPresenter_ = {[this](SearchSheet sheet) { presentSearchSheet(std::move(sheet)); },
                        [this] { dismissSearchSheet(); }};
    buildLayout();
    observeLibrary();
    updateDetail();
    updateToolbar();
    updateActivity();
}

RipperWindow::~RipperWindow() = default;

void RipperWindow::buildLayout() {
    setMinimumSize(790, 590);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    outer->addWidget(splitter_);

    // Sidebar.
    sidebar_ = new QListWidget(splitter_);
    sidebar_->setMinimumWidth(155);
    sidebar_->setAccessibleName(sidebarTitle());
    sidebar_->setToolTip(sidebarTitle());
    for (RipperPage page : RipperPages::all()) {
        auto *item = new QListWidgetItem(Symbols::icon(RipperPages::symbol(page)), RipperPages::rawValue(page), sidebar_);
        item->setData(pageRole, RipperPages::rawValue(page));
        item->setData(Qt::UserRole + 2, RipperPages::symbol(page));
    }
    // Selected before the handler is connected, so setPage cannot run now, while the toolbar title
    // and the page stack do not exist yet.
    sidebar_->setCurrentRow(0);
    pages::showKeyboardFocus(sidebar_);
    connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto selected = sidebar_->selectedItems();
        // An empty selection becomes "no page", which the title, toolbar and page stack treat like
        // the rip page.
        if (selected.isEmpty())
            setPage(std::nullopt);
        else
            setPage(RipperPages::fromRawValue(selected.front()->data(pageRole).toString()));
    });

    // Detail column: toolbar, activity bar, page.
    auto *detail = new QWidget(splitter_);
    auto *column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    toolbar_ = new QToolBar(detail);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    titleLabel_ = new QLabel(toolbar_);
    QFont titleFont = titleLabel_->font();
    titleFont.setBold(true);
    titleLabel_->setFont(titleFont);
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setContentsMargins(8, 0, 8, 0);
    toolbar_->addWidget(titleLabel_);
    auto *spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    importHistoryAction_ = toolbar_->addAction(Symbols::icon(QStringLiteral("folder.badge.plus")),
                                               QStringLiteral("Import History"));
    importHistoryAction_->setProperty("symbol", QStringLiteral("folder.badge.plus"));
    refreshAction_ = toolbar_->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh Discs"));
    refreshAction_->setProperty("symbol", QStringLiteral("arrow.clockwise"));
    ejectAction_ = toolbar_->addAction(Symbols::icon(QStringLiteral("eject")), QStringLiteral("Eject"));
    ejectAction_->setProperty("symbol", QStringLiteral("eject"));
    refreshAction_->setShortcut(QKeySequence(Qt::Key_F5));
    ejectAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    // Toolbar buttons take no focus by default; these are the page's commands, so Tab reaches them.
    for (QAction *action : {importHistoryAction_, refreshAction_, ejectAction_}) {
        toolbar_->widgetForAction(action)->setFocusPolicy(Qt::TabFocus);
        // Import History has no shortcut and keeps its default tooltip; the refresh button's reads
        // "Refresh Discs (F5)".
        if (!action->shortcut().isEmpty())
            action->setToolTip(QStringLiteral("%1 (%2)").arg(action->text(),
                                                             action->shortcut().toString(QKeySequence::NativeText)));
    }
    connect(importHistoryAction_, &QAction::triggered, this, [this] { library_->importHistory(); });
    connect(refreshAction_, &QAction::triggered, this, [this] {
        // The task captures the library pointer and not the window, so a rescan still running does
        // not depend on the window being alive.
        RipLibrary *library = library_;
        TaskHandle<>::start([library](CancellationToken) { return library->refresh(); });
    });
    connect(ejectAction_, &QAction::triggered, this, [this] { library_->eject(); });
    column->addWidget(toolbar_);

    // Activity bar.
    activity_ = new QFrame(detail);
    activity_->setObjectName(QStringLiteral("activityBar"));
    activity_->setAutoFillBackground(true);
    activity_->setBackgroundRole(QPalette::AlternateBase);
    auto *activityLayout = new QVBoxLayout(activity_);
    activityLayout->setContentsMargins(12, 12, 12, 12);

    progressRow_ = new QWidget(activity_);
    auto *progressColumn = new QVBoxLayout(progressRow_);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(8);
    auto *progressLine = new QHBoxLayout();
    progressLabel_ = new QLabel(progressRow_);
    QFont medium = progressLabel_->font();
    medium.setWeight(QFont::Medium);
    progressLabel_->setFont(medium);
    progressLabel_->setTextFormat(Qt::PlainText);
    progressCancel_ = new QPushButton(QStringLiteral("Cancel Rip"), progressRow_);
    progressLine->addWidget(progressLabel_);
    progressLine->addStretch(1);
    progressLine->addWidget(progressCancel_);
    progressColumn->addLayout(progressLine);
    progressBar_ = new BusyBar(progressRow_);
    progressBar_->setRange(0, progressSteps);
    progressBar_->setTextVisible(false);
    progressColumn->addWidget(progressBar_);
    activityLayout->addWidget(progressRow_);
    connect(progressCancel_, &QPushButton::clicked, this, [this] { library_->cancel(); });

    statusRow_ = new QWidget(activity_);
    auto *statusLine = new QHBoxLayout(statusRow_);
    statusLine->setContentsMargins(0, 0, 0, 0);
    statusIcon_ = new QLabel(statusRow_);
    statusText_ = new QLabel(statusRow_);
    statusText_->setWordWrap(true);
    // Outside text (album names, error messages) is shown as it is, never as rich text.
    statusText_->setTextFormat(Qt::PlainText);
    showInFileManager_ = new QPushButton(QStringLiteral("Show in File Manager"), statusRow_);
    dismiss_ = pages::dismissButton(statusRow_);
    statusCancel_ = new QPushButton(QStringLiteral("Cancel Rip"), statusRow_);
    statusTitle_ = new QLabel(QStringLiteral("The rip failed. Nothing was saved."), statusRow_);
    QFont bold = statusTitle_->font();
    bold.setBold(true);
    statusTitle_->setFont(bold);
    statusTitle_->setTextFormat(Qt::PlainText);
    statusTitle_->hide();
    auto *statusLines = new QVBoxLayout;
    statusLines->setSpacing(2);
    statusLines->addWidget(statusTitle_);
    statusLines->addWidget(statusText_);
    statusLine->addWidget(statusIcon_);
    statusLine->addLayout(statusLines, 1);
    statusLine->addStretch(0);
    statusLine->addWidget(showInFileManager_);
    statusLine->addWidget(dismiss_);
    statusLine->addWidget(statusCancel_);
    activityLayout->addWidget(statusRow_);
    connect(showInFileManager_, &QPushButton::clicked, this, [this] {
        // Looked up at the moment of the click, so the folder opened is the library's latest
        // output.
        if (library_->lastOutput() && platform_.revealInFileManager)
            platform_.revealInFileManager(*library_->lastOutput());
    });
    // Just clears the library's issue. The bar itself is redrawn by updateActivity, which
    // observeLibrary connects to issueChanged.
    connect(dismiss_, &QToolButton::clicked, this, [this] { library_->setIssue(std::nullopt); });
    connect(statusCancel_, &QPushButton::clicked, this, [this] { library_->cancel(); });
    column->addWidget(activity_);

    // A history problem stays over every page until dismissed.
    historyProblem_ = new HistoryProblemBanner(
        *library_, [this](QString file) {
            if (platform_.revealFileInFileManager)
                platform_.revealFileInFileManager(std::move(file));
        },
        detail);
    column->addWidget(historyProblem_);

    // Pages: the rip page over the rip controls, or the history page.
    pages_ = new QStackedWidget(detail);
    ripColumn_ = new QWidget(pages_);
    ripColumnLayout_ = new QVBoxLayout(ripColumn_);
    ripColumnLayout_->setContentsMargins(0, 0, 0, 0);
    ripColumnLayout_->setSpacing(0);
    // These placeholders fix the order of the column: page, divider, controls. replacePage relies
    // on them, because it puts a new widget exactly where the old one was.
    ripPage_ = placeholder(QStringLiteral("Rip CD"), ripColumn_);
    auto *divider = new QFrame(ripColumn_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    ripControls_ = placeholder(QString(), ripColumn_);
    // A fixed vertical policy holds the controls at their preferred height; the page above has
    // stretch 1 and takes the rest.
    ripControls_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    ripColumnLayout_->addWidget(ripPage_, 1);
    ripColumnLayout_->addWidget(divider);
    ripColumnLayout_->addWidget(ripControls_);
    historyPage_ = placeholder(QStringLiteral("Rip History"), pages_);
    pages_->addWidget(ripColumn_);
    pages_->addWidget(historyPage_);
    column->addWidget(pages_, 1);

    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detail);
    // Extra width goes to the detail column. The sidebar keeps its width when the window grows,
    // starting from 175 of 1040 pixels.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({175, 865});
}

void RipperWindow::observeLibrary() {
    RipLibrary *library = library_;
    // The list deduces a single pointer type, so signals added to these loops must have the same
    // signature. One change in the library may cause several updates, which is harmless because
    // the update methods recompute everything.
    for (auto signal : {&RipLibrary::busyChanged, &RipLibrary::rippingChanged, &RipLibrary::progressChanged,
                        &RipLibrary::cancellingChanged, &RipLibrary::issueChanged, &RipLibrary::messageChanged,
                        &RipLibrary::lastOutputChanged, &RipLibrary::historyProblemChanged})
        connect(library, signal, this, &RipperWindow::updateActivity);
    for (auto signal : {&RipLibrary::busyChanged, &RipLibrary::scanningChanged, &RipLibrary::discChanged})
        connect(library, signal, this, &RipperWindow::updateToolbar);
    connect(library, &RipLibrary::discChanged, this, &RipperWindow::discIdentityChanged);
}

// Compares disc identities, so edits to the current disc that leave its id alone do not end a
// search. Having no disc at all counts as a change too.
void RipperWindow::discIdentityChanged() {
    std::optional<AudioCDIdentity> current;
    if (library_->disc())
        current = library_->disc()->id;
    if (current == shownDiscID_)
        return;
    shownDiscID_ = current;
    // A search belongs to the disc it was opened for.
    if (searchingDisc_) {
        // Cleared before the sheet is dismissed. Closing the dialog calls closeSearch, which then
        // finds nothing to clear, so searchingDiscChanged is sent once and not twice.
        setSearchingDisc(std::nullopt);
        if (searchPresenter_.dismiss)
            searchPresenter_.dismiss();
    }
}

bool RipperWindow::hasSearchSheet() {
#ifdef TAVRO_HAVE_SEARCH_SHEET
    return true;
#else
    return false;
#endif
}

void RipperWindow::presentSearchSheet(SearchSheet sheet) {
#ifdef TAVRO_HAVE_SEARCH_SHEET
    // Copied out so that the dialog's callback owns it; the sheet parameter is gone when this
    // function returns.
    auto apply = sheet.apply;
    auto *dialog = new CDAlbumSearchSheet(
        sheet.disc, sheet.artist, sheet.album, [apply](const AudioCDMetadata &edition) { return apply(edition); },
        this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    searchDialog_ = dialog;
    // Closing the sheet by any means ends the search.
    connect(dialog, &QDialog::finished, this, [this] { closeSearch(); });
    // open() returns at once, so the caller is not held up and the result arrives later through
    // the finished signal or the apply callback.
    dialog->open();
#else
    Q_UNUSED(sheet);
#endif
}

void RipperWindow::dismissSearchSheet() {
    if (searchDialog_)
        searchDialog_->close();
}

// Shows the first thing that applies: progress while busy, then an issue, then a message, then a
// bare output folder; otherwise the bar is hidden.
void RipperWindow::updateActivity() {
    const RipLibrary &library = *library_;
    // A rip that ended with a problem line, no album and no status line failed (a cancelled rip
    // says so in its status line): the window says that nothing was saved, with the reason below.
    if (library.ripping())
        failedRip_.reset();
    else if (wasRipping_ && library.issue() && !library.message() && !library.lastOutput())
        failedRip_ = library.issue();
    // Remembers the state for the next call, which is how the end of a rip is noticed. The issue
    // must already be set on the first update that sees ripping() false; by the next one
    // wasRipping_ is false and the failure would not be recorded.
    wasRipping_ = library.ripping();
    // The failure title lasts as long as the recorded issue does. Dismissing the issue or
    // replacing it with a different one drops the title.
    const bool failed = failedRip_ && library.issue() == failedRip_;
    const auto &progress = library.progress();
    if (library.busy() && progress) {
        progressLabel_->setText(library.cancelling() ? QStringLiteral("Canceling…") : progress->label());
        // Cancelling is barred once it has been requested, and also in the saving phase.
        progressCancel_->setEnabled(!library.cancelling() && progress->phase != AudioCDRip::Progress::Phase::saving);
        // Building and checking the disc image reports no steps of its own: the bar shows it busy.
        const bool stepless = progress->phase == AudioCDRip::Progress::Phase::archiving;
        // A range of 0 to 0 is how a Qt progress bar is told to show that work is going on without
        // a known amount.
        progressBar_->setRange(0, stepless ? 0 : progressSteps);
        // Clamped, then rounded to the nearest step: 0.3337 becomes 333.7 and so 334, while
        // anything from 1.0 up becomes 1000.
        if (!stepless)
            progressBar_->setValue(int(std::clamp(progress->fraction(), 0.0, 1.0) * progressSteps + 0.5));
        progressBar_->setAccessibleName(progress->label());
        progressRow_->show();
        statusRow_->hide();
        activity_->show();
        // Progress hides the status row altogether, so an issue or message set meanwhile appears
        // once the progress or the busy state ends.
        return;
    }
    progressRow_->hide();
    // The history problem's own line is said by its banner.
    const bool issue = library.issue() && !(library.historyProblem() && *library.issue() == library.historyProblem()->line);
    if (!issue && !library.message() && !library.lastOutput()) {
        activity_->hide();
        return;
    }

    // Starts from the window's palette on each update, so the orange of an earlier issue does not
    // stay on the text when a message replaces it.
    QPalette textPalette = palette();
    if (issue) {
        const QString symbol = QStringLiteral("exclamationmark.triangle");
        statusIcon_->setPixmap(Symbols::tinted(symbol, pages::orange()).pixmap(16, 16));
        Symbols::tag(statusIcon_, symbol);
        statusText_->setText(*library.issue());
        statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        textPalette.setColor(QPalette::WindowText, pages::orange());
        statusTitle_->setPalette(textPalette);
        statusIcon_->show();
        statusText_->show();
    } else if (library.message()) {
        // A message during work gets the disc symbol; the check mark is kept for messages shown
        // when the library is idle.
        const QString symbol = library.busy() ? QStringLiteral("opticaldisc") : QStringLiteral("checkmark.circle");
        statusIcon_->setPixmap(Symbols::icon(symbol).pixmap(16, 16));
        Symbols::tag(statusIcon_, symbol);
        statusText_->setText(*library.message());
        statusText_->setTextInteractionFlags(Qt::NoTextInteraction);
        statusIcon_->show();
        statusText_->show();
    } else {
        statusIcon_->hide();
        // With neither issue nor message, an output folder alone brought us here, and the row is
        // left with the Show in File Manager button.
        statusText_->hide();
        statusText_->clear();
        Symbols::tag(statusIcon_, QString());
    }
    statusText_->setPalette(textPalette);
    statusTitle_->setVisible(failed);
    showInFileManager_->setVisible(library.lastOutput().has_value());
    dismiss_->setVisible(issue);
    // Offers cancelling for a rip that has no progress to show yet. Once there is an output the
    // button goes, even if ripping() is still true.
    statusCancel_->setVisible(library.ripping() && !library.lastOutput());
    statusCancel_->setEnabled(!library.cancelling());
    statusRow_->show();
    activity_->show();
}

// Import belongs to the history page, refresh and eject to the rip page. All three wait while the
// library is busy; refresh also waits for a running scan, and eject needs a disc.
void RipperWindow::updateToolbar() {
    const bool history = page_ == RipperPage::history;
    importHistoryAction_->setVisible(history);
    refreshAction_->setVisible(!history);
    ejectAction_->setVisible(!history);
    importHistoryAction_->setEnabled(!library_->busy());
    refreshAction_->setEnabled(!library_->scanning() && !library_->busy());
    ejectAction_->setEnabled(!library_->busy() && library_->disc().has_value());
}

// Also called by replacePage, since swapping a widget in the stack can change which one is
// current.
void RipperWindow::updateDetail() {
    const bool history = page_ == RipperPage::history;
    pages_->setCurrentWidget(history ? historyPage_ : ripColumn_);
    titleLabel_->setText(detailTitle());
}

QString RipperWindow::detailTitle() const {
    return page_ == RipperPage::history ? QStringLiteral("Rip History") : QStringLiteral("Rip CD");
}

void RipperWindow::setPage(std::optional<RipperPage> page) {
    if (page == page_)
        return;
    page_ = page;
    // Keep the sidebar's selection in step when the page is set in code.
    const QSignalBlocker blocker(sidebar_);
    // With signals unblocked, clearing the selection would re-enter setPage with no page and undo
    // the value just stored in page_.
    sidebar_->clearSelection();
    if (page)
        sidebar_->item(page == RipperPage::rip ? 0 : 1)->setSelected(true);
    updateDetail();
    updateToolbar();
    emit pageChanged();
}

void RipperWindow::setSelectedRip(std::optional<QString> folder) { selectedRip_ = std::move(folder); }

// Sends the signal on each call, but presents a sheet only when going from no search to a search.
// Setting another disc while one is open changes the stored disc and leaves the open sheet as it
// is.
void RipperWindow::setSearchingDisc(std::optional<AudioCDDisc> disc) {
    const bool wasOpen = searchingDisc_.has_value();
    searchingDisc_ = std::move(disc);
    emit searchingDiscChanged();
    if (searchingDisc_ && !wasOpen && searchPresenter_.present) {
        if (auto sheet = searchSheet())
            searchPresenter_.present(*sheet);
    }
}

std::optional<RipperWindow::SearchSheet> RipperWindow::searchSheet() const {
    if (!searchingDisc_)
        return std::nullopt;
    const AudioCDDisc disc = *searchingDisc_;
    QPointer<RipLibrary> library = library_;
    const AudioCDIdentity identity = disc.id;
    // An album text still equal to the disc's own title is passed on as empty: with both reading
    // "Audio CD" the sheet gets no album, while an edited "Blue" is handed over.
    SearchSheet sheet{disc, CDAlbumSearchClient(disc), library_->artist(),
                      library_->album() == disc.title ? QString() : library_->album(),
                      [library, identity](AudioCDMetadata edition) {
                          // The sheet may outlive the library, in which case applying reports
                          // false. The identity is the one from when the sheet was made, so the
                          // library is told which disc the edition was chosen for.
                          return library && library->useManualEdition(std::move(edition), identity);
                      }};
    return sheet;
}

void RipperWindow::closeSearch() {
    // The check avoids a second change signal, as setSearchingDisc sends one even when nothing was
    // set.
    if (searchingDisc_)
        setSearchingDisc(std::nullopt);
}

// Setting true asks the question right here and returns after the answer, so the flag is true just
// while the question is open. Without a confirmRipAgain function the answer counts as no.
void RipperWindow::setConfirmDuplicate(bool value) {
    confirmDuplicate_ = value;
    if (!value)
        return;
    const bool again = platform_.confirmRipAgain && platform_.confirmRipAgain();
    // Reset before the rip starts, so whatever reacts to the rip does not see the question as
    // still open.
    confirmDuplicate_ = false;
    if (again)
        library_->rip();
}

// Swaps the widget in a slot for a new one and deletes the old one, so pointers to the previous
// page must not be kept. The slot is updated before updateDetail runs, which reads it to choose
// the current page.
void RipperWindow::replacePage(QWidget *&slot, QWidget *page) {
    if (!page || page == slot)
        return;
    QWidget *old = slot;
    slot = page;
    // The old widget's parent tells the two containers apart: the history page sits directly in
    // the stack, the rip page and controls in the rip column.
    if (old && old->parentWidget() == pages_) {
        const int index = pages_->indexOf(old);
        pages_->insertWidget(index, page);
        // Removing a widget from the stack does not delete it; that happens below for both cases.
        // The new one took its index first, so the order of pages is kept.
        pages_->removeWidget(old);
    } else if (old) {
        delete ripColumnLayout_->replaceWidget(old, page); // the old widget's layout item is ours
    }
    delete old;
    updateDetail();
}

void RipperWindow::setRipPage(QWidget *page) {
    page->setParent(ripColumn_);
    replacePage(ripPage_, page);
    // Makes sure the new page takes the spare height and not the controls below it.
    ripColumnLayout_->setStretchFactor(page, 1);
}

void RipperWindow::setRipControls(QWidget *controls) {
    controls->setParent(ripColumn_);
    replacePage(ripControls_, controls);
}

void RipperWindow::setHistoryPage(QWidget *page) {
    page->setParent(pages_);
    replacePage(historyPage_, page);
}

// For the rip side this is the page itself and not the column around it, so it differs from the
// stack's current widget.
QWidget *RipperWindow::currentPageWidget() const { return page_ == RipperPage::history ? historyPage_ : ripPage_; }

QWidget *RipperWindow::cover(std::optional<QString> file, int size, QWidget *parent) {
    return new CoverTile(std::move(file), size, parent);
}

void RipperWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Show events come again whenever the window is hidden and shown anew. The flag is set before
    // the signal, so a handler that causes another show event does not trigger it twice.
    if (!shown_) {
        shown_ = true;
        emit firstShown();
    }
}

} // namespace tavro
