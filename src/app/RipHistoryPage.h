#pragma once
// The history page: the remembered rips on the left, the selected rip's details on the right, or a
// placeholder offering to import earlier rips when the history is empty.
#include "app/TrackVerificationView.h"
#include "library/RipLibrary.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QListView;
class QScrollArea;
class QSplitter;
class QStackedWidget;

class QDateTime;
class QLocale;

namespace tavro {

class RipHistoryModel;

class RipHistoryPage : public QWidget {
    Q_OBJECT
public:
    // Reveals a folder in the file viewer / opens a file with its default application.
    using PathAction = std::function<void(const QString &path)>;

    explicit RipHistoryPage(RipLibrary &library, QWidget *parent = nullptr);

    // The folder of the selected record; kept while the page lives.
    const std::optional<QString> &selectedRip() const { return selectedRip_; }
    void setSelectedRip(std::optional<QString> folder);

    void setRevealFolder(PathAction action) { revealFolder_ = std::move(action); }
    void setOpenFile(PathAction action) { openFile_ = std::move(action); }

    // A rip's date as the list shows it: the locale's abbreviated date (month name shortened,
    // no weekday) and its short time, in local time.
    static QString dateText(const QDateTime &date, const QLocale &locale);

    // The list of records: one row per record of the library's history, in its order.
    QListView *list() const { return list_; }
    // The detail's per-track view, when shown.
    TrackVerificationView *verificationView() const { return verification_; }

signals:
    void selectedRipChanged();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void updateList();
    void rebuildDetail();

private:
    void selectNewestIfNone();
    // Makes the list's current row that of the selected rip, or none.
    void showSelection();

    RipLibrary &library_;
    std::optional<QString> selectedRip_;
    PathAction revealFolder_;
    PathAction openFile_;
    QStackedWidget *stack_ = nullptr;
    QWidget *placeholder_ = nullptr;
    QSplitter *split_ = nullptr;
    QListView *list_ = nullptr;
    RipHistoryModel *model_ = nullptr;
    // While the model follows a history change, the list's current row moves by itself.
    bool updating_ = false;
    QStackedWidget *detailStack_ = nullptr;
    QWidget *noSelection_ = nullptr;
    QScrollArea *detail_ = nullptr;
    QPointer<TrackVerificationView> verification_;
};

} // namespace tavro
