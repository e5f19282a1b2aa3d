/*
 * Turns the stored verification results of one rip into a column of rows, each with a track
 * number, a name and a status. The constructor and setRip keep the record and call startLoad,
 * which drops any earlier load and starts the coroutine loadResults. Its answer comes back through
 * setResults, which replaces results_, rebuilds the rows and then emits resultsChanged. The record
 * decides which results can be shown, because rebuildRows looks up each one among its verified
 * tracks.
 */
#include "app/TrackVerificationView.h"

#include "app/PageKit.h"
#include "common/Async.h"

#include <QAccessible>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

namespace tavro {

namespace {

// The answer is stored only while the view lives and its load was not replaced or cancelled.
Task<void> loadResults(QPointer<TrackVerificationView> view, AudioCDRipRecord record, CancellationToken token) {
    std::vector<CUEToolsVerification::TrackResult> answer;
    bool failed = false;
    try {
        auto task = CUEToolsVerification::reportTracks(record, token);
        answer = co_await task;
    } catch (...) {
        // A failed load ends quietly: setResults is not called, so resultsChanged is not emitted
        // either.
        failed = true;
    }
    // Checked after the co_await, because the view may have been destroyed or given another record
    // while the coroutine was suspended; the QPointer is null once the view is gone.
    if (failed || token.isCancelled() || !view)
        co_return;
    view->setResults(std::move(answer));
}

} // namespace

TrackVerificationView::TrackVerificationView(AudioCDRipRecord rip, QWidget *parent)
    : QWidget(parent), rip_(std::move(rip)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
    auto *heading = pages::plainLabel(QStringLiteral("Track Verification"));
    heading->setObjectName(QStringLiteral("heading"));
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    heading->setAccessibleDescription(QStringLiteral("header"));
    layout_->addWidget(heading);
    rows_ = new QWidget(this);
    auto *rowsLayout = new QVBoxLayout(rows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(10);
    layout_->addWidget(rows_);
    setVisible(rip_.verifiedTracks.has_value());
    // Comes last because an answer ends in rebuildRows, which needs rows_ and its layout.
    startLoad();
}

TrackVerificationView::~TrackVerificationView() { loadToken_.cancel(); }

void TrackVerificationView::setRip(AudioCDRipRecord rip) {
    // An equal record keeps the rows and lets a load still under way finish.
    if (rip == rip_)
        return;
    rip_ = std::move(rip);
    setVisible(rip_.verifiedTracks.has_value());
    startLoad();
}

void TrackVerificationView::startLoad() {
    // The running coroutine holds its own copy of the token, so it must be cancelled before the
    // member is replaced; otherwise a late answer for the former record could overwrite the newer
    // one.
    loadToken_.cancel();
    loadToken_ = CancellationToken();
    if (!rip_.verifiedTracks)
        return;
    loadResults(QPointer<TrackVerificationView>(this), rip_, loadToken_);
}

void TrackVerificationView::setResults(std::vector<TrackResult> results) {
    results_ = std::move(results);
    rebuildRows();
    emit resultsChanged();
}

QString TrackVerificationView::description(const TrackResult &result) {
    QString text = CUEToolsVerification::statusText(result.status);
    // A confidence of 0 is still shown, as "0 submissions"; only a missing one leaves the status
    // text alone.
    if (result.confidence) {
        const qint64 n = *result.confidence;
        text += QStringLiteral(" · %1 %2").arg(QString::number(n), n == 1 ? QStringLiteral("submission")
                                                                          : QStringLiteral("submissions"));
    }
    return text;
}

QString TrackVerificationView::symbol(TrackResult::Status status) {
    switch (status) {
    case TrackResult::Status::discMatch:
    case TrackResult::Status::trackMatch: return QStringLiteral("checkmark.seal");
    case TrackResult::Status::localOnly: return QStringLiteral("checkmark.circle");
    case TrackResult::Status::noMatch: return QStringLiteral("exclamationmark.triangle");
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return {};
}

// "01 Intro.flac" has the suffix "flac", so five characters are chopped to leave "01 Intro", and
// dropping three more gives "Intro". The prefix is cut by length without being checked, so a stem
// of three characters or fewer gives an empty name.
QString TrackVerificationView::trackName(const QString &fileName) {
    const QFileInfo info(fileName);
    // Stem: the last component without its (last) extension.
    QString stem = info.fileName();
    const QString suffix = info.suffix();
    if (!suffix.isEmpty())
        stem.chop(suffix.size() + 1);
    return stem.mid(3);
}

void TrackVerificationView::rebuildRows() {
    // Direct children only: deleting a row deletes its labels too, so a recursive list would hold
    // pointers already freed.
    const auto oldRows = rows_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *row : oldRows)
        delete row;
    if (!rip_.verifiedTracks)
        return;
    auto *rowsLayout = static_cast<QVBoxLayout *>(rows_->layout());
    for (const TrackResult &result : results_) {
        const auto &tracks = *rip_.verifiedTracks;
        // Rows follow the order of results_, not of the record. A result whose number is not among
        // the verified tracks gets no row.
        const auto track = std::find_if(tracks.begin(), tracks.end(),
                                        [&](const auto &t) { return t.number == result.number; });
        if (track == tracks.end())
            continue;
        auto *row = new QWidget(rows_);
        row->setObjectName(QStringLiteral("trackRow"));
        row->setProperty("number", result.number);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        line->setAlignment(Qt::AlignTop);
        auto *number = pages::plainLabel(QLocale().toString(track->number));
        number->setObjectName(QStringLiteral("number"));
        number->setFixedWidth(26);
        number->setAlignment(Qt::AlignRight | Qt::AlignTop);
        pages::setSecondary(number);
        line->addWidget(number, 0, Qt::AlignTop);
        auto *stack = new QVBoxLayout;
        stack->setSpacing(4);
        auto *name = pages::plainLabel(trackName(track->fileName));
        name->setObjectName(QStringLiteral("name"));
        QFont font = name->font();
        font.setWeight(QFont::Medium);
        name->setFont(font);
        stack->addWidget(name);
        auto *status = pages::symbolTextLabel(symbol(result.status), description(result));
        status->setObjectName(QStringLiteral("status"));
        if (result.status == TrackResult::Status::noMatch)
            pages::setOrange(status);
        else
            pages::setSecondary(status);
        stack->addWidget(status);
        line->addLayout(stack);
        line->addStretch(1);
        // The row itself has no text, so it is given its labels' content as one phrase, such as "1
        // Intro, " and then the description.
        row->setAccessibleName(number->text() + QLatin1Char(' ') + name->text() + QStringLiteral(", ") +
                               description(result));
        rowsLayout->addWidget(row);
    }
}

} // namespace tavro
