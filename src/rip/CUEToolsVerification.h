#pragma once
// The CUETools database check of a saved rip: the disc layout, the database lookup, the sliding
// CRC-32 scan over the decoded tracks, its outcome and the two report files in the album folder.
#include "common/Async.h"
#include "common/Cancellation.h"
#include "rip/AudioCDRipRecord.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QXmlStreamAttributes>

#include <functional>
#include <optional>
#include <vector>

namespace tavro::CUEToolsVerification {

// What the check needs of a disc's table of contents.
struct Layout {
    // Every track start and then the lead-out, as logical sector addresses joined with ":".
    QString toc;
    // Per track, its length in stereo sample frames.
    std::vector<qint64> trackFrames;

    // The layout of a ".TOC.plist"; nothing when the check doesn't support the disc (not one
    // session, no or too many tracks, a data track, a lead-out past 450,000, values not rising...).
    static std::optional<Layout> fromTOC(const QByteArray &tocPlist);

    bool operator==(const Layout &) const = default;
};

// One database entry.
struct Reference {
    // CRC-32 of the whole disc's checked audio.
    quint32 crc = 0;
    // Submissions that agree with this entry; always > 0.
    qint64 confidence = 0;
    // One CRC-32 per track, present only when the entry carries a complete, valid list.
    std::optional<std::vector<quint32>> trackCRCs;

    bool operator==(const Reference &) const = default;
};

// Collects the entries of a lookup reply that belong to the expected toc.
class ReferenceParser {
public:
    explicit ReferenceParser(QString toc);

    // Start of an element: its name and attributes.
    void didStartElement(QStringView name, const QXmlStreamAttributes &attributes);

    const QString &toc() const { return toc_; }
    const std::vector<Reference> &references() const { return references_; }
    bool validRoot() const { return validRoot_; }

private:
    QString toc_;
    std::vector<Reference> references_;
    bool validRoot_ = false;
};

// Reads a lookup reply (UTF-8). Throws URLError cannotParseResponse for malformed XML, a reply
// without a "ctdb" element, and a reply outside the shape of the database's replies: a document
// type declaration, an element with more than 32 attributes, or elements nested more than 32 deep.
// Those bounds keep the work linear in the reply's size. Blocking.
std::vector<Reference> parse(const QByteArray &reply, const QString &expectedTOC);

// Looks the layout up in the CUETools database (Services::cueToolsHost; an optional ":port" is
// honoured). Returns the entries for exactly this layout, none on a 404. Throws URLError:
// badURL, badServerResponse (not 200 or 404, or a body over 2,000,000 bytes), cannotParseResponse,
// or the transport's own kind; CancellationError when the token is cancelled. The reply is parsed
// on a worker thread.
Task<std::vector<Reference>> entries(Layout layout, CancellationToken token);

struct TrackResult {
    enum class Status { discMatch, trackMatch, localOnly, noMatch };

    int number = 0;
    Status status = Status::localOnly;
    // Present for discMatch and trackMatch only.
    std::optional<qint64> confidence;
    std::optional<qint64> offset;

    bool operator==(const TrackResult &) const = default;
};

// "discMatch", "trackMatch", "localOnly", "noMatch".
QString statusName(TrackResult::Status status);
std::optional<TrackResult::Status> statusFromName(QStringView name);
// The text shown for a status, in the report and the per-track view.
QString statusText(TrackResult::Status status);

struct Outcome {
    QString message;
    // Whether an automatic rip may eject the disc.
    bool canEject = false;
    // One per track in track order; empty when the check ended before the tracks.
    std::vector<TrackResult> tracks;

    bool operator==(const Outcome &) const = default;
};

struct Match {
    Reference reference;
    // Stereo sample frames.
    qint64 offset = 0;

    bool operator==(const Match &) const = default;
};

// One CRC-32 over a range of the PCM stream that slides across read offsets. Positions are bytes
// of the stream, radius is in frames. At offset o the window covers
// [first + 4(o + radius), last + 4(o + radius)); the stored range is the lowest offset, and the
// two copies hold the frames that leave and enter it as it slides to the highest.
struct ChecksumWindow {
    qint64 total = 0;
    qint64 first = 0;
    qint64 last = 0;
    qint64 radius = 0;
    qint64 position = 0;
    quint32 checksum = 0;
    QByteArray leaving;
    QByteArray entering;

    ChecksumWindow() = default;
    ChecksumWindow(qint64 total, qint64 first, qint64 last, qint64 radius);

    // The next chunk of the stream, in order.
    void feed(QByteArrayView chunk);
    // The reference met at some offset, preferring higher confidence, then the smaller |offset|,
    // then the earlier offset. Throws "The independent checksum is missing audio samples." when the
    // window was not fed the whole stream; polls checkCancellation once per 256 offsets.
    std::optional<Match> bestMatch(const std::vector<Reference> &references,
                                   const std::function<void()> &checkCancellation) const;

    // Steps 2 and 3 of feeding: the copies and the position, without the checksum.
    void feedCopies(QByteArrayView chunk);
};

// Everything one check needs: the disc window, one window per checkable track and the references.
class ChecksumScan {
public:
    // Throws "The disc layout is invalid for independent verification." or "This disc isn’t long
    // enough for an independent checksum."
    ChecksumScan(const std::vector<qint64> &trackFrames, std::vector<Reference> references);

    // One chunk of the stream, in order. Each byte's CRC-32 is computed once and shared between
    // the windows that cover it (joined with crc32_combine, which gives the same checksums).
    void feed(QByteArrayView chunk);
    Outcome outcome(const std::function<void()> &checkCancellation) const;

    std::vector<Reference> references;
    ChecksumWindow disc;
    std::vector<std::optional<ChecksumWindow>> windows;
    std::vector<std::vector<Reference>> trackReferences;

private:
    // Sorted, distinct starts and ends of the windows' checked ranges.
    std::vector<qint64> cuts_;
    qint64 position_ = 0;
};

// Checks a saved rip against the database: the record's verified tracks must be exactly the
// layout's tracks ("The saved tracks don’t match the disc layout.", no tracks, no ejecting); with no
// database entry the outcome is "No independent reference was available for this disc layout."
// (may eject). Otherwise the tracks are re-verified, decoded and scanned as one job on the
// report-files queue. Errors: those of entries(), of scanSavedTracks(), cancellation.
Task<Outcome> verify(AudioCDRipRecord record, Layout layout, CancellationToken token);

// The scan job of verify(), blocking: for each verified track in order, AudioCDRip::verify, then a
// second decode fed to the scan, then the file's stamp compared with the one taken before ("The rip
// files changed during independent verification."). checkCancellation runs before every buffer
// and in the outcome's search. The record must already match the layout.
Outcome scanSavedTracks(const AudioCDRipRecord &record, const Layout &layout,
                        const std::vector<Reference> &references, const std::function<void()> &checkCancellation);

// Writes "CUETools Verification.txt" and then "CUETools Tracks.json" into the record's folder,
// each atomically, as one job on the report-files queue. An outcome without track results is
// reported as every verified track "Locally verified". Errors: the file system's, cancellation.
Task<void> writeReport(Outcome outcome, AudioCDRipRecord record, CancellationToken token);

// The per-track results stored for the record's tracks, or every track localOnly when the JSON file
// is missing, linked, empty, over 65,536 bytes, malformed, of another version, or written for other
// tracks or checksums. Empty for a record without verified tracks. Never throws.
Task<std::vector<TrackResult>> reportTracks(AudioCDRipRecord record, CancellationToken token);

} // namespace tavro::CUEToolsVerification
