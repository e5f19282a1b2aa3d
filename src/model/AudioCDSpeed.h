#pragma once
// The drive-speed guard. Around a rip the library marks the disc being read (beginAnalysis) and
// lifts the mark afterwards (endAnalysis). beginAnalysis for a disc with a recognised drive returns
// only after the guard's own serial queue "tavro.audioCD.speed" has run everything submitted
// before. The guard opens no device and changes no drive setting. Lives on the GUI thread.
#include "common/Async.h"
#include "model/AudioCDIdentity.h"

#include <QObject>
#include <QSettings>

#include <memory>
#include <optional>

namespace tavro {

class AudioCDSpeed : public QObject {
    Q_OBJECT
public:
    explicit AudioCDSpeed(std::shared_ptr<QSettings> defaults, QObject *parent = nullptr);
    ~AudioCDSpeed() override;

    // For an identity with a drive: marks it, then waits for the worker queue. Without a drive:
    // returns at once and changes nothing. Never fails; ignores cancellation.
    Task<void> beginAnalysis(AudioCDIdentity identity);
    // Clears the mark when it holds an equal identity; otherwise does nothing.
    void endAnalysis(const AudioCDIdentity &identity);

    const std::optional<AudioCDIdentity> &analysisDisc() const { return analysisDisc_; }
    const std::shared_ptr<QSettings> &defaults() const { return defaults_; }
    // The worker queue's label, "tavro.audioCD.speed".
    QString workerLabel() const;

signals:
    void analysisDiscChanged();

private:
    class Worker;
    Task<void> waitForDrive();

    std::shared_ptr<QSettings> defaults_;
    std::optional<AudioCDIdentity> analysisDisc_;
    std::unique_ptr<Worker> worker_;
};

} // namespace tavro
