#pragma once
// The rip history as a list model, and the delegate that paints its rows: a history holds tens of
// thousands of rips, so rows are painted on demand rather than made of widgets, and a change of
// the history moves, adds and removes only the rows that changed.
#include "library/RipLibrary.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QStyledItemDelegate>

#include <vector>

namespace tavro {

class RipHistoryModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        FolderRole = Qt::UserRole, // the record's folder, its identity
        DateTextRole,              // the date as the row shows it
    };

    explicit RipHistoryModel(QObject *parent = nullptr);

    // Makes the rows those of `history`. When both the shown rows and `history` are in history
    // order, rows are inserted, removed and changed where they differ; otherwise, or when they
    // differ in too many places to be worth it, the model is reset.
    void setHistory(const RipLibrary::History &history);

    // The row of a folder, or -1.
    int row(const QString &folder) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    // What a row shows and what places it; the strings share their data with the library's records.
    struct Row {
        QString folder;
        QString title;
        QDateTime date;
    };
    static Row rowOf(const AudioCDRipRecord &record);
    // Strict history order (later date first; equal dates by folder path as text).
    static bool before(const QDateTime &leftDate, const QString &leftFolder, const QDateTime &rightDate,
                       const QString &rightFolder);
    void reset(const RipLibrary::History &history);

    std::vector<Row> rows_;
    bool ordered_ = true;
};

// A row of the history list: the title on one line, cut with "…" when it is too long, and the
// rip's date under it in a smaller secondary text.
class RipHistoryDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont titleFont(QFont font);
    static QFont dateFont(QFont font);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace tavro
