#include "rip/AudioCDRipRecord.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "common/SafeFile.h"
#include "common/Text.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

const QString kReportName = QStringLiteral("Rip Verification.txt");
constexpr qint64 kReportLimit = 128000;
constexpr qint64 kMaxFrames = 264600000; // 6,000 seconds at 44,100 frames a second
constexpr int kMaxTracks = 99;

bool equalOptionalText(const std::optional<QString> &a, const std::optional<QString> &b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || Text::canonicallyEqual(*a, *b);
}

[[noreturn]] void decodingFailed(const char *what) { throw PosixError(EINVAL, what); }

// An integer member that must fit an int; absent, null, fractional or out of range is nullopt,
// and ok tells a wrong type from an absent member.
std::optional<int> optionalInt(const QJsonObject &object, const QString &key, bool *ok) {
    const auto value = Json::optionalInteger(object, key, ok);
    if (!value)
        return std::nullopt;
    if (*value < INT_MIN || *value > INT_MAX) {
        *ok = false;
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

} // namespace

// MARK: VerifiedTrack

bool AudioCDRipRecord::VerifiedTrack::operator==(const VerifiedTrack &other) const {
    return number == other.number && frames == other.frames && Text::canonicallyEqual(fileName, other.fileName) &&
           Text::canonicallyEqual(pcmSHA256, other.pcmSHA256);
}

QJsonObject AudioCDRipRecord::VerifiedTrack::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("number"), number);
    object.insert(QStringLiteral("fileName"), fileName);
    object.insert(QStringLiteral("frames"), frames);
    object.insert(QStringLiteral("pcmSHA256"), pcmSHA256);
    return object;
}

AudioCDRipRecord::VerifiedTrack AudioCDRipRecord::VerifiedTrack::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        decodingFailed("verified track is not an object");
    const QJsonObject object = value.toObject();
    bool ok = true;
    VerifiedTrack track;
    const auto number = optionalInt(object, QStringLiteral("number"), &ok);
    if (!number)
        decodingFailed("verified track number");
    const auto fileName = Json::optionalString(object, QStringLiteral("fileName"), &ok);
    if (!fileName)
        decodingFailed("verified track fileName");
    const auto frames = Json::optionalInteger(object, QStringLiteral("frames"), &ok);
    if (!frames)
        decodingFailed("verified track frames");
    const auto digest = Json::optionalString(object, QStringLiteral("pcmSHA256"), &ok);
    if (!digest)
        decodingFailed("verified track pcmSHA256");
    track.number = *number;
    track.fileName = *fileName;
    track.frames = *frames;
    track.pcmSHA256 = *digest;
    return track;
}

// MARK: Record values

bool AudioCDRipRecord::operator==(const AudioCDRipRecord &other) const {
    if (folder != other.folder || !Text::canonicallyEqual(title, other.title) || date != other.date ||
        trackCount != other.trackCount || !equalOptionalText(musicBrainzID, other.musicBrainzID) ||
        !equalOptionalText(tocSHA256, other.tocSHA256) || !equalOptionalText(coverFile, other.coverFile) ||
        releaseID != other.releaseID || discNumber != other.discNumber || verifiedTracks != other.verifiedTracks)
        return false;
    if (trackFiles.has_value() != other.trackFiles.has_value())
        return false;
    if (trackFiles) {
        if (trackFiles->size() != other.trackFiles->size())
            return false;
        for (qsizetype i = 0; i < trackFiles->size(); ++i)
            if (!Text::canonicallyEqual(trackFiles->at(i), other.trackFiles->at(i)))
                return false;
    }
    return true;
}

QString AudioCDRipRecord::tocHash(const QByteArray &bytes) { return Digest::hex(bytes); }

QString AudioCDRipRecord::format() const {
    return QString::number(trackCount) + (trackCount == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks")) +
           QStringLiteral(" · Lossless FLAC");
}

std::optional<QByteArray> AudioCDRipRecord::tocDigest() const {
    if (!tocSHA256 || tocSHA256->size() != 64)
        return std::nullopt;
    for (const QChar c : *tocSHA256)
        if (c.unicode() > 0x7F)
            return std::nullopt;
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const QByteArray text = tocSHA256->toLatin1();
    QByteArray bytes;
    bytes.reserve(32);
    for (int i = 0; i < 64; i += 2) {
        const char first = text[i];
        const int second = hexValue(text[i + 1]);
        if (second < 0)
            return std::nullopt;
        // Integer parsing of a two-character pair also takes a sign: "+f" is 15 and "-0" is 0.
        int byte;
        if (first == '+')
            byte = second;
        else if (first == '-') {
            if (second != 0)
                return std::nullopt;
            byte = 0;
        } else {
            const int high = hexValue(first);
            if (high < 0)
                return std::nullopt;
            byte = high * 16 + second;
        }
        bytes.append(static_cast<char>(byte));
    }
    return bytes;
}

// MARK: JSON form

QJsonObject AudioCDRipRecord::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("folder"), Json::fileUrlString(folder));
    object.insert(QStringLiteral("title"), title);
    object.insert(QStringLiteral("date"), Json::fromDate(date));
    object.insert(QStringLiteral("trackCount"), trackCount);
    const auto text = [](const QString &s) { return QJsonValue(s); };
    Json::setOptional(object, QStringLiteral("musicBrainzID"), musicBrainzID, text);
    Json::setOptional(object, QStringLiteral("tocSHA256"), tocSHA256, text);
    Json::setOptional(object, QStringLiteral("coverFile"), coverFile, text);
    Json::setOptional(object, QStringLiteral("trackFiles"), trackFiles,
                      [](const QStringList &names) { return QJsonArray::fromStringList(names); });
    Json::setOptional(object, QStringLiteral("releaseID"), releaseID,
                      [](const QUuid &uuid) { return QJsonValue(Json::uuidString(uuid)); });
    Json::setOptional(object, QStringLiteral("discNumber"), discNumber, [](int n) { return QJsonValue(n); });
    Json::setOptional(object, QStringLiteral("verifiedTracks"), verifiedTracks,
                      [](const std::vector<VerifiedTrack> &tracks) {
                          QJsonArray array;
                          for (const VerifiedTrack &track : tracks)
                              array.append(track.toJson());
                          return array;
                      });
    return object;
}

AudioCDRipRecord AudioCDRipRecord::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        decodingFailed("rip record is not an object");
    const QJsonObject object = value.toObject();
    AudioCDRipRecord record;
    bool ok = true;

    const auto folderText = Json::optionalString(object, QStringLiteral("folder"), &ok);
    const auto folderPath = folderText ? Json::pathFromFileUrl(*folderText) : std::nullopt;
    if (!folderPath)
        decodingFailed("rip record folder");
    record.folder = *folderPath;
    const auto title = Json::optionalString(object, QStringLiteral("title"), &ok);
    if (!title)
        decodingFailed("rip record title");
    record.title = *title;
    const auto date = Json::toDate(object.value(QStringLiteral("date")));
    if (!date)
        decodingFailed("rip record date");
    record.date = *date;
    const auto trackCount = optionalInt(object, QStringLiteral("trackCount"), &ok);
    if (!trackCount)
        decodingFailed("rip record trackCount");
    record.trackCount = *trackCount;

    // Optional members of an unexpected type read as absent.
    record.musicBrainzID = Json::optionalString(object, QStringLiteral("musicBrainzID"), &ok);
    record.tocSHA256 = Json::optionalString(object, QStringLiteral("tocSHA256"), &ok);
    record.coverFile = Json::optionalString(object, QStringLiteral("coverFile"), &ok);
    const QJsonValue files = object.value(QStringLiteral("trackFiles"));
    if (files.isArray()) {
        QStringList names;
        bool allText = true;
        for (const QJsonValue &name : files.toArray()) {
            if (!name.isString()) {
                allText = false;
                break;
            }
            names.append(name.toString());
        }
        if (allText)
            record.trackFiles = names;
    }
    const QJsonValue release = object.value(QStringLiteral("releaseID"));
    if (!release.isUndefined() && !release.isNull())
        record.releaseID = Json::toUuid(release);
    record.discNumber = optionalInt(object, QStringLiteral("discNumber"), &ok);
    const QJsonValue tracks = object.value(QStringLiteral("verifiedTracks"));
    if (tracks.isArray()) {
        std::vector<VerifiedTrack> list;
        for (const QJsonValue &track : tracks.toArray())
            list.push_back(VerifiedTrack::fromJson(track));
        record.verifiedTracks = std::move(list);
    }
    return record;
}

QJsonArray AudioCDRipRecord::toJson(const std::vector<AudioCDRipRecord> &records) {
    QJsonArray array;
    for (const AudioCDRipRecord &record : records)
        array.append(record.toJson());
    return array;
}

std::vector<AudioCDRipRecord> AudioCDRipRecord::fromJsonArray(const QJsonValue &value) {
    if (!value.isArray())
        decodingFailed("rip records are not an array");
    std::vector<AudioCDRipRecord> records;
    for (const QJsonValue &element : value.toArray())
        records.push_back(fromJson(element));
    return records;
}

} // namespace tavro
