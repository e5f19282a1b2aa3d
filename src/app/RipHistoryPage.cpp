/*
 * Shows the library's history as a list beside a detail pane for one rip and keeps both in step
 * with the library. The selection is held as a folder path rather than a row, so it survives rows
 * that move; the list's current row and the pane are both derived from it. A click in the list
 * goes to setSelectedRip, which places the row, rebuilds the pane and then emits the change. A
 * history change enters at updateList, which refills the model before it restores the row and the
 * pane. The updating_ flag keeps row moves made by the code from being taken for a user's choice.
 */
#include "app/RipHistoryPage.h"

#include "app/DesktopOpener.h"
#include "app/FlowLayout.h"
#include "app/PageKit.h"
#include "app/RipHistoryList.h"
#include "app/RipperWindow.h"
#include "app/TrackVerificationView.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace tavro {

namespace {

// Builds a message page without a parent; the stacked widget it is added to takes ownership. A
// caller can append to the page's layout, as the constructor does with the import button.
QWidget *unavailable(const QString &symbol, const QString &title, const QString &description) {
    auto *box = new QWidget;
    auto *stack = new QVBoxLayout(box);
    stack->addStretch(1);
    auto *icon = pages::symbolLabel(symbol, 40);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    auto *label = pages::plainLabel(title);
    label->setObjectName(QStringLiteral("title"));
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label->setFont(font);
    stack->addWidget(label, 0, Qt::AlignHCenter);
    if (!description.isEmpty()) {
        auto *text = pages::plainLabel(description);
        text->setObjectName(QStringLiteral("description"));
        // The whole width, centred inside: a word-wrapped label placed at its own size hint
        // would be cut after the first line.
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        pages::setSecondary(text);
        stack->addWidget(text);
    }
    box->setProperty("symbol", symbol);
    return box;
}

} // namespace

// Connects before the closing updateList call, which loads the history that exists already; the
// signals report only later changes. The library is kept by reference and must outlive the page.
RipHistoryPage::RipHistoryPage(RipLibrary &library, QWidget *parent) : QWidget(parent), library_(library) {
    // Defaults that setRevealFolder and setOpenFile can replace. The buttons call through the
    // members at click time, so a replacement also works for a pane that is already built.
    revealFolder_ = [](const QString &path) { DesktopOpener::standard().revealFolder(path); };
    openFile_ = [](const QString &path) { DesktopOpener::standard().openFile(path); };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    layout->addWidget(stack_);

    placeholder_ = unavailable(QStringLiteral("clock.arrow.circlepath"), QStringLiteral("No Ripped CDs"),
                               QStringLiteral("Verified rips appear here. You can also import existing rip folders."));
    placeholder_->setObjectName(QStringLiteral("noRippedCDs"));
    auto *import = new QPushButton(QStringLiteral("Import History…"));
    import->setObjectName(QStringLiteral("importHistory"));
    connect(import, &QPushButton::clicked, this, [this] { library_.importHistory(); });
    // The cast holds because unavailable() gives its page a QVBoxLayout. The stretch after the
    // button balances the one at the top, which centres the content vertically.
    static_cast<QVBoxLayout *>(placeholder_->layout())->addWidget(import, 0, Qt::AlignHCenter);
    static_cast<QVBoxLayout *>(placeholder_->layout())->addStretch(1);
    stack_->addWidget(placeholder_);

    split_ = new QSplitter(Qt::Horizontal);
    // A view owns neither its model nor its delegate, so each gets a parent that deletes it: the
    // page for the model, the list for the delegate.
    model_ = new RipHistoryModel(this);
    list_ = new QListView;
    list_->setObjectName(QStringLiteral("history"));
    list_->setAccessibleName(QStringLiteral("Rip History"));
    list_->setModel(model_);
    list_->setItemDelegate(new RipHistoryDelegate(list_));
    // Every row is as high as the first: the list lays out any number of rows at once.
    list_->setUniformItemSizes(true);
    list_->setMinimumWidth(230);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Long titles are cut with "…" rather than scrolled sideways.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    split_->addWidget(list_);
    detailStack_ = new QStackedWidget;
    detailStack_->setMinimumWidth(285);
    noSelection_ = unavailable(QStringLiteral("opticaldisc"), QStringLiteral("Select a Rip"), QString());
    noSelection_->setObjectName(QStringLiteral("selectARip"));
    detailStack_->addWidget(noSelection_);
    detail_ = new QScrollArea;
    detail_->setObjectName(QStringLiteral("detail"));
    detail_->setWidgetResizable(true);
    // A bar that is always there keeps the viewport's width constant, so wrapped texts and buttons
    // do not reflow when the content grows taller than the pane.
    detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    detailStack_->addWidget(detail_);
    split_->addWidget(detailStack_);
    // The detail takes the room the list does not need, so its buttons fit at the smallest size.
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    stack_->addWidget(split_);

    // The view gets its selection model from setModel, so this must come after that call. An
    // invalid index, as after clear(), is ignored and does not drop the selected folder.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        if (updating_ || !current.isValid())
            return;
        setSelectedRip(current.data(RipHistoryModel::FolderRole).toString());
    });
    connect(&library_, &RipLibrary::historyChanged, this, &RipHistoryPage::updateList);
    // The CUETools button and the per-track view are shown only while the library is idle, so a
    // change of busy needs a new pane.
    connect(&library_, &RipLibrary::busyChanged, this, &RipHistoryPage::rebuildDetail);
    updateList();
}

QString RipHistoryPage::dateText(const QDateTime &date, const QLocale &locale) {
    // The abbreviated style from the locale's long date: without the weekday and its separator,
    // with the month's short name ("Dec 17, 2026", "17. Dez. 2026").
    QString format = locale.dateFormat(QLocale::LongFormat);
    // The first alternative takes a weekday with the separator after it: "dddd, MMMM d, yyyy"
    // becomes "MMMM d, yyyy". The second takes one at the end with the separator before it. A day
    // number is only one or two d's and stays.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,\\s]*|[,\\s]*d{4}"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // The shortened time: hours and minutes (the C locale's short time has seconds too).
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm"; the separator goes with the seconds.
    static const QRegularExpression seconds(QStringLiteral("[:.]s{1,2}"));
    time.remove(seconds);
    // The date must come from the local time too: 23:30 UTC is already the next day at UTC+1.
    const QDateTime local = date.toLocalTime();
    return locale.toString(local.date(), format.trimmed()) + QStringLiteral(", ") + locale.toString(local.time(), time);
}

// Choosing the same folder again does nothing, not even a signal. A folder missing from the
// history is still kept; the list then has no current row and the pane shows the "Select a Rip"
// page.
void RipHistoryPage::setSelectedRip(std::optional<QString> folder) {
    if (folder == selectedRip_)
        return;
    selectedRip_ = std::move(folder);
    showSelection();
    rebuildDetail();
    emit selectedRipChanged();
}

// selectNewestIfNone does nothing while the page is hidden, so the choice is made up for here.
void RipHistoryPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    selectNewestIfNone();
}

// Never replaces a selection, so a new rip does not pull the user away from the one being read.
void RipHistoryPage::selectNewestIfNone() {
    if (!selectedRip_ && !library_.history().empty() && isVisible())
        setSelectedRip(library_.history().front().folder);
}

void RipHistoryPage::showSelection() {
    const QModelIndex current = list_->currentIndex();
    if (selectedRip_ && current.isValid() && current.data(RipHistoryModel::FolderRole).toString() == *selectedRip_)
        return;
    const int row = selectedRip_ ? model_->row(*selectedRip_) : -1;
    // The former value is put back rather than false, so a caller that raised the flag itself
    // keeps it raised.
    const bool wasUpdating = std::exchange(updating_, true);
    if (row >= 0)
        list_->selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::ClearAndSelect);
    else
        list_->selectionModel()->clear();
    updating_ = wasUpdating;
}

void RipHistoryPage::updateList() {
    const auto &history = library_.history();
    stack_->setCurrentWidget(history.empty() ? placeholder_ : static_cast<QWidget *>(split_));
    // When the current row is removed, Qt makes a neighbour current. The flag keeps that neighbour
    // from becoming the selection, and showSelection then finds the row by folder again.
    updating_ = true;
    model_->setHistory(history);
    updating_ = false;
    showSelection();
    selectNewestIfNone();
    // Needed even when the selection stands, as its record may have changed or gone.
    rebuildDetail();
}

void RipHistoryPage::rebuildDetail() {
    const auto &history = library_.history();
    const auto record = std::find_if(history.begin(), history.end(), [this](const AudioCDRipRecord &r) {
        return selectedRip_ && r.folder == *selectedRip_;
    });
    // The per-track view lives on while the same rip stays selected and the library idle.
    QPointer<TrackVerificationView> keep = verification_;
    // The view is a child of the old content and would be deleted with it below, so it is detached
    // first. When it is deleted here instead, the QPointer turns null and a later test of keep
    // fails.
    if (keep) {
        if (record == history.end() || library_.busy() || keep->rip().folder != record->folder)
            delete keep.data();
        else
            keep->setParent(nullptr);
    }
    // takeWidget hands ownership back, or gives null when the area is empty, which delete accepts.
    delete detail_->takeWidget();
    if (record == history.end()) {
        detailStack_->setCurrentWidget(noSelection_);
        return;
    }
    detailStack_->setCurrentWidget(detail_);

    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);

    QWidget *cover = RipperWindow::cover(
        record->coverFile ? std::optional<QString>(QDir(record->folder).filePath(*record->coverFile)) : std::nullopt,
        150);
    cover->setObjectName(QStringLiteral("cover"));
    stack->addWidget(cover, 0, Qt::AlignLeft);

    auto *title = pages::plainLabel(record->title);
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(true);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    title->setFont(titleFont);
    stack->addWidget(title);

    auto *format = pages::plainLabel(record->format());
    format->setObjectName(QStringLiteral("format"));
    pages::setSecondary(format);
    stack->addWidget(format);

    auto *path = pages::plainLabel(QDir::toNativeSeparators(record->folder));
    path->setObjectName(QStringLiteral("path"));
    path->setWordWrap(true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pages::setSecondary(path);
    stack->addWidget(path);

    // The handlers copy the folder, since a reference into the history could dangle once the
    // history changes.
    const QString folder = record->folder;
    // Checked when the pane is built; a folder that vanishes later disables the buttons at the
    // next rebuild.
    const bool exists = QFileInfo::exists(folder);
    // The two buttons stack where the pane is too narrow for them side by side.
    auto *buttons = new FlowLayout(6, 6);
    auto *show = new QPushButton(QStringLiteral("Show in File Manager"));
    show->setObjectName(QStringLiteral("showInFileManager"));
    show->setEnabled(exists);
    connect(show, &QPushButton::clicked, this, [this, folder] { revealFolder_(folder); });
    buttons->addWidget(show);
    auto *report = new QPushButton(QStringLiteral("Open Verification Report"));
    report->setObjectName(QStringLiteral("openVerificationReport"));
    report->setEnabled(exists);
    connect(report, &QPushButton::clicked, this,
            [this, folder] { openFile_(QDir(folder).filePath(QStringLiteral("Rip Verification.txt"))); });
    buttons->addWidget(report);
    stack->addLayout(buttons);

    if (!library_.busy()) {
        const QString cueTools = QDir(folder).filePath(QStringLiteral("CUETools Verification.txt"));
        if (QFileInfo::exists(cueTools)) {
            auto *open = new QPushButton(QStringLiteral("Open CUETools Report"));
            open->setObjectName(QStringLiteral("openCUEToolsReport"));
            connect(open, &QPushButton::clicked, this, [this, cueTools] { openFile_(cueTools); });
            stack->addWidget(open, 0, Qt::AlignLeft);
        }
        // The folder is the same, but the record's other data may have changed, so the kept view
        // is given the new record.
        if (keep)
            keep->setRip(*record);
        else
            keep = new TrackVerificationView(*record);
        stack->addWidget(keep.data());
    }
    // Null while the library is busy, as the old view was deleted and no new one made.
    verification_ = keep;
    // Items stay at the top through a stretch rather than the layout's alignment: an aligned
    // layout gets its size hint's height, too little when the buttons wrap onto a second line.
    stack->addStretch(1);
    detail_->setWidget(content);
}

} // namespace tavro
