#pragma once
// Rip history records as a history file holds them.
#include "rip/AudioCDRipRecord.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <QUuid>

#include <vector>

namespace tavro::test {

// `count` good records, "Album 1" to "Album <count>" in "/r/Album <n>", one track each, dated a
// second apart (the last the newest), in that order.
inline QJsonArray albumRecordsJson(int count) {
    QJsonArray records;
    for (int i = 1; i <= count; ++i) {
        AudioCDRipRecord record;
        record.folder = QStringLiteral("/r/Album %1").arg(i);
        record.title = QStringLiteral("Album %1").arg(i);
        record.date = QDateTime::fromSecsSinceEpoch(1'700'000'000 + i, Qt::UTC);
        record.trackCount = 1;
        records.append(record.toJson());
    }
    return records;
}

// A record as a rip leaves it: `number` picks its folder, title, date, identifiers and 3 to 14
// verified tracks with their digests.
inline AudioCDRipRecord realisticRecord(int number) {
    AudioCDRipRecord record;
    const QString album = QStringLiteral("Artist %1 - Album Title %2").arg(number % 37).arg(number);
    record.folder = QStringLiteral("/home/listener/Music/") + album;
    record.title = album;
    record.date = QDateTime::fromSecsSinceEpoch(1'800'000'000 - qint64(number) * 3607, Qt::UTC).addMSecs(number % 1000);
    const int tracks = 3 + number % 12;
    record.trackCount = tracks;
    record.musicBrainzID = QStringLiteral("Xy7.Disc_%1abcdefghijklmnop").arg(number, 6, 10, QLatin1Char('0')).left(27) + '-';
    record.tocSHA256 = QStringLiteral("%1").arg(quint64(number) * 2654435761u, 64, 16, QLatin1Char('0'));
    if (number % 3 != 0)
        record.coverFile = number % 2 ? QStringLiteral("cover.jpg") : QStringLiteral("cover.png");
    record.releaseID = QUuid::fromString(QStringLiteral("%1-1111-4222-8333-%2")
                                             .arg(number, 8, 10, QLatin1Char('0'))
                                             .arg(number, 12, 10, QLatin1Char('0')));
    record.discNumber = 1 + number % 2;
    QStringList files;
    std::vector<AudioCDRipRecord::VerifiedTrack> verified;
    for (int t = 1; t <= tracks; ++t) {
        AudioCDRipRecord::VerifiedTrack track;
        track.number = t;
        track.fileName = QStringLiteral("%1 Song %2 of Album %3.flac").arg(t, 2, 10, QLatin1Char('0')).arg(t).arg(number);
        track.frames = 588 * (9000 + (number * 31 + t * 17) % 20000);
        track.pcmSHA256 = QStringLiteral("%1%2").arg(quint64(number) * 7919u + quint64(t), 32, 16, QLatin1Char('0'))
                              .arg(quint64(t) * 104729u + quint64(number), 32, 16, QLatin1Char('a'));
        files << track.fileName;
        verified.push_back(track);
    }
    record.trackFiles = files;
    record.verifiedTracks = verified;
    return record;
}

inline std::vector<AudioCDRipRecord> realisticRecords(int count) {
    std::vector<AudioCDRipRecord> records;
    records.reserve(size_t(count));
    for (int n = 1; n <= count; ++n)
        records.push_back(realisticRecord(n));
    return records;
}

// One good record of "/r/<name>", dated `seconds` after 1,800,000,000 (later than any of the above).
inline AudioCDRipRecord newAlbumRecord(const QString &name, qint64 seconds = 0) {
    AudioCDRipRecord record;
    record.folder = QStringLiteral("/r/") + name;
    record.title = name;
    record.date = QDateTime::fromSecsSinceEpoch(1'800'000'000 + seconds, Qt::UTC);
    record.trackCount = 1;
    return record;
}

} // namespace tavro::test
