/*
 * Feeds a list view with past rips and draws each as a title above a date. The model keeps its own
 * rows; setHistory() compares them with a new history and reports just the differences, so the
 * view can keep its selection and scroll position, and falls back to a full reset when the order
 * is unsuitable or the edits are too many. The delegate reads title and date text back through the
 * model's roles. Its size hint and its painting rely on the same fonts and spacing and must change
 * together.
 */
#include "app/RipHistoryList.h"

#include "app/RipHistoryPage.h"
#include "common/Text.h"
#include "common/TextColours.h"

#include <QApplication>
#include <QLocale>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace tavro {

namespace {

// Beyond this many separate insertions, removals and changes a reset costs the view less.
constexpr size_t maxEdits = 256;

// The row's padding and the room between its two lines.
constexpr int horizontalPadding = 6;
constexpr int verticalPadding = 4;
constexpr int lineSpacing = 4;

} // namespace

RipHistoryModel::RipHistoryModel(QObject *parent) : QAbstractListModel(parent) {}

RipHistoryModel::Row RipHistoryModel::rowOf(const AudioCDRipRecord &record) {
    return {record.folder, record.title, record.date};
}

// Newest first, then by path. It is strict: equal entries give false both ways, and so do two
// spellings of one path that differ only in composition, such as "é" as one character or as "e"
// plus an accent.
bool RipHistoryModel::before(const QDateTime &leftDate, const QString &leftFolder, const QDateTime &rightDate,
                             const QString &rightFolder) {
    if (leftDate != rightDate)
        return leftDate > rightDate;
    if (leftFolder == rightFolder)
        return false;
    // The library's order of equal dates: the paths' composed forms as Unicode scalar values.
    const auto left = Text::codePoints(Text::nfc(leftFolder));
    // Comparing QStrings directly would order by UTF-16 units, where U+1F600 (starting with D83D)
    // comes before U+FF01; as scalar values it comes after.
    const auto right = Text::codePoints(Text::nfc(rightFolder));
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

// Makes the view drop its selection and current row, so setHistory() uses it only where a walk is
// impossible or too costly.
void RipHistoryModel::reset(const RipLibrary::History &history) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(history.size());
    for (const AudioCDRipRecord &record : history)
        rows_.push_back(rowOf(record));
    endResetModel();
}

void RipHistoryModel::setHistory(const RipLibrary::History &history) {
    // Each record must sort strictly before the next, so a duplicate also counts as unordered. A
    // history of none or one is ordered.
    bool ordered = true;
    for (size_t k = 1; k < history.size() && ordered; ++k)
        ordered = before(history[k - 1].date, history[k - 1].folder, history[k].date, history[k].folder);
    // ordered_ tells whether the rows now shown are in order. The walk needs both sides ordered,
    // so the first ordered history after an unordered one still resets.
    if (!ordered || !ordered_) {
        ordered_ = ordered;
        reset(history);
        return;
    }

    // Both lists are in one strict order, so one walk through them finds what changed: a shown row
    // that sorts before the next record is gone, a record that sorts before the next shown row is new.
    struct Edit {
        enum Kind { insert, remove, change } kind;
        int row;   // in the rows as they are when the edit is made
        int count;
        size_t from; // the first record inserted or changed
    };
    // Edits are only collected during the walk. No signal has gone out until it ends, so giving up
    // for a reset is still possible.
    std::vector<Edit> edits;
    const size_t shown = rows_.size();
    // i walks the shown rows, j the records, and row is the position once the earlier edits are
    // applied. Shown A, B, C against A, N, C, with N sorting before B: A matches, N is inserted at
    // row 1, B is removed at row 2, C matches. Applied in turn: A N B C, then A N C.
    size_t i = 0, j = 0;
    int row = 0;
    while ((i < shown || j < history.size()) && edits.size() <= maxEdits) {
        const AudioCDRipRecord *record = j < history.size() ? &history[j] : nullptr;
        // Folder and date identify a row. A changed title is edited in place, while a changed date
        // moves the row by a removal and an insertion.
        if (i < shown && record && rows_[i].folder == record->folder && rows_[i].date == record->date) {
            if (rows_[i].title != record->title) {
                // Extends the last edit if it is a change that ends right before this row. Rows
                // and records advance together through such a run, so its first record index
                // serves for all of it.
                if (!edits.empty() && edits.back().kind == Edit::change && edits.back().row + edits.back().count == row)
                    ++edits.back().count;
                else
                    edits.push_back({Edit::change, row, 1, j});
            }
            ++i, ++j, ++row;
        } else if (i < shown && (!record || !before(record->date, record->folder, rows_[i].date, rows_[i].folder))) {
            size_t end = i + 1;
            while (end < shown &&
                   (!record || before(rows_[end].date, rows_[end].folder, record->date, record->folder)))
                ++end;
            // row stays put, since the rows after the removed run move up into its place.
            edits.push_back({Edit::remove, row, int(end - i), 0});
            i = end;
        } else {
            size_t end = j + 1;
            while (end < history.size() &&
                   (i == shown || before(history[end].date, history[end].folder, rows_[i].date, rows_[i].folder)))
                ++end;
            edits.push_back({Edit::insert, row, int(end - j), j});
            row += int(end - j);
            j = end;
        }
    }
    // The loop lets the list grow to 257 edits before it stops, so exceeding the limit can be told
    // from just reaching it.
    if (edits.size() > maxEdits) {
        reset(history);
        return;
    }

    for (const Edit &edit : edits) {
        switch (edit.kind) {
        case Edit::insert: {
            // The last row is inclusive: 3 rows at row 5 are announced as 5 to 7. The announcement
            // must come before rows_ changes, and the end call after.
            beginInsertRows({}, edit.row, edit.row + edit.count - 1);
            std::vector<Row> added;
            added.reserve(size_t(edit.count));
            for (size_t k = edit.from; k < edit.from + size_t(edit.count); ++k)
                added.push_back(rowOf(history[k]));
            // One insertion for the whole run shifts the rows behind it only once.
            rows_.insert(rows_.begin() + edit.row, std::make_move_iterator(added.begin()),
                         std::make_move_iterator(added.end()));
            endInsertRows();
            break;
        }
        case Edit::remove:
            beginRemoveRows({}, edit.row, edit.row + edit.count - 1);
            rows_.erase(rows_.begin() + edit.row, rows_.begin() + edit.row + edit.count);
            endRemoveRows();
            break;
        case Edit::change:
            for (int k = 0; k < edit.count; ++k)
                rows_[size_t(edit.row + k)].title = history[edit.from + size_t(k)].title;
            // Only roles that contain the title are named; folder and date were equal, or this
            // would not be a change.
            emit dataChanged(index(edit.row), index(edit.row + edit.count - 1),
                             {Qt::DisplayRole, Qt::ToolTipRole, Qt::AccessibleTextRole});
            break;
        }
    }
}

// A linear search by exact string, without the normalization that before() applies; -1 if no row
// has the folder.
int RipHistoryModel::row(const QString &folder) const {
    const auto found =
        std::find_if(rows_.begin(), rows_.end(), [&folder](const Row &row) { return row.folder == folder; });
    return found == rows_.end() ? -1 : int(found - rows_.begin());
}

// A flat list: a valid parent is a row, and rows have no children.
int RipHistoryModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RipHistoryModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const Row &row = rows_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return row.title;
    case Qt::AccessibleTextRole:
        return row.title + QStringLiteral(", ") + RipHistoryPage::dateText(row.date, QLocale());
    case FolderRole:
        return row.folder;
    case DateTextRole:
        return RipHistoryPage::dateText(row.date, QLocale());
    default:
        return {};
    }
}

QFont RipHistoryDelegate::titleFont(QFont font) {
    font.setWeight(QFont::Medium);
    return font;
}

// A font sized in pixels reports a point size of -1, so the pixel size is scaled instead: 13
// becomes 11. The floor of 1 is there because a pixel size must be above zero. A font of 10 points
// becomes 8.5.
QFont RipHistoryDelegate::dateFont(QFont font) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    else
        font.setPixelSize(std::max(1, int(font.pixelSize() * 0.85)));
    return font;
}

// With a title 17 pixels high and a date of 14, a row is 2 * 4 + 17 + 4 + 14 = 43 high.
QSize RipHistoryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    // No width of its own: a row is as wide as the list, and a long title is cut rather than widening it.
    return {0, 2 * verticalPadding + QFontMetrics(titleFont(option.font)).height() + lineSpacing +
                   QFontMetrics(dateFont(option.font)).height()};
}

void RipHistoryDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    // The style's row: selection, hover and focus, without a text of its own.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // initStyleOption() has filled in the title; left there, the style would draw it under the two
    // lines painted below.
    background.text.clear();
    QStyle *style = background.widget ? background.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : option.state & QStyle::State_Active   ? QPalette::Active
                                                                               : QPalette::Inactive;
    const QColor primary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::WindowText);
    // On a selected row the date takes the title's colour, because the secondary grey is meant for
    // the normal background and not for the highlight.
    const QColor secondary = selected                      ? primary
                             : group == QPalette::Disabled ? option.palette.color(group, QPalette::WindowText)
                                                           : TextColours::secondary(option.palette);

    const QRect area = option.rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const QFont title = titleFont(option.font);
    const QFont date = dateFont(option.font);
    const QFontMetrics titleMetrics(title);
    const QFontMetrics dateMetrics(date);
    const QRect titleArea(area.left(), area.top(), area.width(), titleMetrics.height());
    // QRect::bottom() is the last pixel inside, hence the + 1. For a row at 0 with a title 17
    // high, the title covers 4 to 20 and the date starts at 25.
    const QRect dateArea(area.left(), titleArea.bottom() + 1 + lineSpacing, area.width(), dateMetrics.height());

    // The view uses one painter for its rows, so the font and pen set here must not carry over to
    // the next.
    painter->save();
    painter->setFont(title);
    painter->setPen(primary);
    painter->drawText(titleArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width()));
    painter->setFont(date);
    painter->setPen(secondary);
    painter->drawText(dateArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      dateMetrics.elidedText(index.data(RipHistoryModel::DateTextRole).toString(), Qt::ElideRight,
                                             area.width()));
    painter->restore();
}

} // namespace tavro
