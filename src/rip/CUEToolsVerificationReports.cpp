/*
 * Turns the outcome of a check into a readable text report and a JSON report, and loads the JSON
 * one again later. writeReport settles on one list of results, renders both files from it and
 * writes them in a single job on the report-files queue. reportTracks uses the same queue to read
 * the JSON, and accepts it only when its version, checksums and track numbers fit the record.
 * Whatever goes wrong on that path ends in the same localOnly list that writeReport uses for an
 * outcome without tracks.
 */
#include "rip/CUEToolsVerification.h"

#include "common/BlockingAudioWork.h"
#include "common/JsonConventions.h"
#include "common/SafeFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <limits>

namespace tavro::CUEToolsVerification {

namespace {

const QString textReportName = QStringLiteral("CUETools Verification.txt");
const QString jsonReportName = QStringLiteral("CUETools Tracks.json");
constexpr qint64 largestJsonReport = 65'536;

// The fallback for both writing and reading: the verified tracks in record order, without
// confidence or offset. A record without verified tracks gives an empty list, on which
// reportTracks stops early.
std::vector<TrackResult> localOnlyResults(const AudioCDRipRecord &record) {
    std::vector<TrackResult> results;
    if (record.verifiedTracks)
        for (const auto &track : *record.verifiedTracks)
            results.push_back(TrackResult{track.number, TrackResult::Status::localOnly, {}, {}});
    return results;
}

// This list ties a stored report to its audio. reportTracks compares it as a whole, so the order
// of the tracks counts as much as the values.
QStringList checksumsOf(const AudioCDRipRecord &record) {
    QStringList checksums;
    if (record.verifiedTracks)
        for (const auto &track : *record.verifiedTracks)
            checksums << track.pcmSHA256;
    return checksums;
}

// An absent confidence or offset leaves its key out of the object, so a localOnly result is stored
// as just its number and status.
QJsonObject resultToJson(const TrackResult &result) {
    QJsonObject object{{QStringLiteral("number"), result.number}, {QStringLiteral("status"), statusName(result.status)}};
    if (result.confidence)
        object.insert(QStringLiteral("confidence"), *result.confidence);
    if (result.offset)
        object.insert(QStringLiteral("offset"), *result.offset);
    return object;
}

// One bad field rejects the result and with it, through decodeTrackReport, the whole report. The
// number and the status are required; confidence and offset may be absent but not malformed.
std::optional<TrackResult> resultFromJson(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    bool ok = true;
    const auto number = Json::optionalInteger(object, QStringLiteral("number"), &ok);
    // The range is checked before the cast to int at the end: 4294967297 would otherwise wrap to
    // track 1.
    if (!ok || !number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return std::nullopt;
    // Holds the stored name, such as "discMatch", and hides the function statusText within this
    // scope.
    const auto statusText = Json::optionalString(object, QStringLiteral("status"), &ok);
    if (!ok || !statusText)
        return std::nullopt;
    const auto status = statusFromName(*statusText);
    if (!status)
        return std::nullopt;
    const auto confidence = Json::optionalInteger(object, QStringLiteral("confidence"), &ok);
    if (!ok)
        return std::nullopt;
    const auto offset = Json::optionalInteger(object, QStringLiteral("offset"), &ok);
    if (!ok)
        return std::nullopt;
    return TrackResult{int(*number), *status, confidence, offset};
}

struct TrackReport {
    qint64 version = 0;
    QStringList checksums;
    std::vector<TrackResult> tracks;
};

// Checks only the shape of the file; reportTracks decides whether it belongs to the record, and
// compares the version there. The first value of a wrong type discards everything, so a partly
// filled report is never returned.
std::optional<TrackReport> decodeTrackReport(const QByteArray &bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    bool ok = true;
    const auto version = Json::optionalInteger(object, QStringLiteral("version"), &ok);
    if (!ok || !version)
        return std::nullopt;
    const QJsonValue checksums = object.value(QStringLiteral("checksums"));
    const QJsonValue tracks = object.value(QStringLiteral("tracks"));
    if (!checksums.isArray() || !tracks.isArray())
        return std::nullopt;
    TrackReport report{*version, {}, {}};
    for (const QJsonValue &checksum : checksums.toArray()) {
        if (!checksum.isString())
            return std::nullopt;
        report.checksums << checksum.toString();
    }
    for (const QJsonValue &track : tracks.toArray()) {
        auto result = resultFromJson(track);
        if (!result)
            return std::nullopt;
        report.tracks.push_back(*result);
    }
    return report;
}

} // namespace

// These strings are the stored format of the JSON report. Changing one makes reports written
// earlier fail to decode, and their tracks then show as localOnly.
QString statusName(TrackResult::Status status) {
    switch (status) {
    case TrackResult::Status::discMatch: return QStringLiteral("discMatch");
    case TrackResult::Status::trackMatch: return QStringLiteral("trackMatch");
    case TrackResult::Status::localOnly: return QStringLiteral("localOnly");
    case TrackResult::Status::noMatch: return QStringLiteral("noMatch");
    }
    return {};
}

// Compares exactly, case included, against statusName, so the two directions share one set of
// strings. A new status has to be added to this list too: without that it could be written but not
// read back.
std::optional<TrackResult::Status> statusFromName(QStringView name) {
    for (auto status : {TrackResult::Status::discMatch, TrackResult::Status::trackMatch, TrackResult::Status::localOnly,
                        TrackResult::Status::noMatch})
        if (name == statusName(status))
            return status;
    return std::nullopt;
}

// The wording isn't stored in the JSON report, so changing it leaves the reading of saved results
// alone.
QString statusText(TrackResult::Status status) {
    switch (status) {
    case TrackResult::Status::discMatch: return QStringLiteral("CUETools disc match");
    case TrackResult::Status::trackMatch: return QStringLiteral("CUETools track match");
    case TrackResult::Status::localOnly: return QStringLiteral("Locally verified");
    case TrackResult::Status::noMatch: return QStringLiteral("No CUETools match");
    }
    return {};
}

// The results to report: the outcome's, or every verified track locally verified when the check
// ended before the tracks.
static std::vector<TrackResult> reportedResults(const Outcome &outcome, const AudioCDRipRecord &record) {
    if (outcome.tracks.empty())
        return localOnlyResults(record);
    return outcome.tracks;
}

static QByteArray reportText(const Outcome &outcome, const AudioCDRipRecord &record,
                             const std::vector<TrackResult> &results) {
    const QString separator = QStringLiteral(" · ");
    QStringList lines;
    for (const TrackResult &result : results) {
        // The optional parts follow only when present. Track 3 with 12 submissions at offset -30
        // gives "03 · CUETools track match · 12 matching submissions · offset -30 stereo sample
        // frames"; a local one gives "03 · Locally verified".
        QString line = QString::asprintf("%02d", result.number) + separator + statusText(result.status);
        if (result.confidence)
            line += separator + QString::number(*result.confidence) + QStringLiteral(" matching submissions");
        if (result.offset)
            line += separator + QStringLiteral("offset ") + QString::number(*result.offset)
                    + QStringLiteral(" stereo sample frames");
        lines << line;
    }
    const QString text =
        QStringLiteral("Tavro CD Ripper · CUETools verification\n") + record.title + QStringLiteral("\n\n")
        + outcome.message + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n")
        + QStringLiteral("The rip was verified locally before this check. The CUETools comparison excludes samples "
                         "at the start and end of the CD. A missing match can indicate a different pressing. Audio "
                         "files are read only.\n");
    return text.toUtf8();
}

// The version written here must stay equal to the one reportTracks accepts. A change to the stored
// shape needs both raised together, so that older files are turned down instead of misread.
static QByteArray reportJson(const AudioCDRipRecord &record, const std::vector<TrackResult> &results) {
    QJsonArray checksums;
    for (const QString &checksum : checksumsOf(record))
        checksums.append(checksum);
    QJsonArray tracks;
    for (const TrackResult &result : results)
        tracks.append(resultToJson(result));
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                     {QStringLiteral("checksums"), checksums},
                                     {QStringLiteral("tracks"), tracks}})
        .toJson(QJsonDocument::Compact);
}

// Both files are rendered from one result list before the job is queued, so they agree, and the
// job carries only the folder and the finished bytes.
Task<void> writeReport(Outcome outcome, AudioCDRipRecord record, CancellationToken token) {
    const std::vector<TrackResult> results = reportedResults(outcome, record);
    const QByteArray text = reportText(outcome, record, results);
    const QByteArray json = reportJson(record, results);
    const QString folder = record.folder;
    // A named job: g++ 12 mis-destroys a capturing lambda written inside a co_await expression.
    auto job = [folder, text, json](BlockingAudioWork::Cancellation &) {
        // The text first: without it no JSON file is written.
        SafeFile::writeAtomically(folder + QLatin1Char('/') + textReportName, text);
        SafeFile::writeAtomically(folder + QLatin1Char('/') + jsonReportName, json);
    };
    co_await BlockingAudioWork::run(BlockingAudioWork::reportFiles(), token, std::move(job));
}

Task<std::vector<TrackResult>> reportTracks(AudioCDRipRecord record, CancellationToken token) {
    std::vector<TrackResult> defaults = localOnlyResults(record);
    // This also guards the dereference of verifiedTracks below, because the defaults hold a result
    // only when that optional is set.
    if (defaults.empty())
        co_return defaults;

    std::vector<int> numbers;
    for (const auto &track : *record.verifiedTracks)
        numbers.push_back(track.number);
    const QStringList checksums = checksumsOf(record);
    const QString path = record.folder + QLatin1Char('/') + jsonReportName;

    auto job = [path, numbers, checksums](BlockingAudioWork::Cancellation &) -> std::optional<std::vector<TrackResult>> {
        // Opened without following a link and checked on that descriptor: a regular file of
        // 1 to 65,536 bytes.
        const QByteArray bytes = SafeFile::readBounded(path, largestJsonReport);
        if (bytes.isEmpty())
            return std::nullopt;
        const auto report = decodeTrackReport(bytes);
        // The sizes are compared before the loop below indexes both lists. If one track's
        // pcmSHA256 has changed since the report was written, the lists of checksums differ and
        // the stored results are ignored.
        if (!report || report->version != 1 || report->checksums != checksums || report->tracks.size() != numbers.size())
            return std::nullopt;
        for (size_t i = 0; i < numbers.size(); ++i)
            if (report->tracks[i].number != numbers[i])
                return std::nullopt;
        return report->tracks;
    };
    std::optional<std::vector<TrackResult>> stored;
    // Whatever the await throws, cancellation included, is treated like an unusable file, which is
    // how the function keeps its promise not to throw.
    try {
        stored = co_await BlockingAudioWork::run(BlockingAudioWork::reportFiles(), token, std::move(job));
    } catch (...) {
        stored.reset();
    }
    if (stored)
        co_return *stored;
    co_return defaults;
}

} // namespace tavro::CUEToolsVerification
