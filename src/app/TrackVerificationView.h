#pragma once
// The per-track CUETools results of one rip of the history. Loads the stored results itself and
// shows one row per result; shows nothing for a record without verified tracks.
#include "common/Cancellation.h"
#include "rip/AudioCDRipRecord.h"
#include "rip/CUEToolsVerification.h"

#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace tavro {

class TrackVerificationView : public QWidget {
    Q_OBJECT
public:
    using TrackResult = CUEToolsVerification::TrackResult;

    explicit TrackVerificationView(AudioCDRipRecord rip, QWidget *parent = nullptr);
    ~TrackVerificationView() override;

    const AudioCDRipRecord &rip() const { return rip_; }
    // Loads again when the record differs from the one shown (the earlier load is dropped).
    void setRip(AudioCDRipRecord rip);
    const std::vector<TrackResult> &results() const { return results_; }
    // Stores a finished load's answer and rebuilds the rows.
    void setResults(std::vector<TrackResult> results);

    // The status text of a row: the status, then " · n submission(s)" when a confidence is known.
    static QString description(const TrackResult &result);
    static QString symbol(TrackResult::Status status);
    // The track name shown for a track file: the stem less its "NN " prefix.
    static QString trackName(const QString &fileName);

signals:
    void resultsChanged();

private:
    void startLoad();
    void rebuildRows();

    AudioCDRipRecord rip_;
    std::vector<TrackResult> results_;
    CancellationToken loadToken_;
    QVBoxLayout *layout_ = nullptr;
    QWidget *rows_ = nullptr;
};

} // namespace tavro
