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

} // namespace tavro::test
