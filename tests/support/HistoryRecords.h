#pragma once
// Rip history records as a history file holds them.
#include "rip/AudioCDRipRecord.h"

#include <QDateTime>
#include <QJsonArray>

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
