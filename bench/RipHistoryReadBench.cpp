// What reading a history file costs per byte, for a real history of records and for files of
// elements that cannot be records: the read of any file should cost no more per byte than that of
// real records.
//
//   build/bench_RipHistoryReadBench [records]      (default: 20000)
//
// Each file is written to a temporary folder and read as the library reads it at start-up.
#include "library/RipLibrary.h"
#include "support/HistoryRecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace tavro;

namespace {

using Clock = std::chrono::steady_clock;

// Elements repeated to about `bytes`, as one array.
QByteArray repeated(const QByteArray &element, qsizetype bytes) {
    QByteArray text(1, '[');
    text.reserve(bytes + element.size() + 2);
    while (text.size() < bytes) {
        if (text.size() > 1)
            text.append(',');
        text.append(element);
    }
    return text.append(']');
}

void measure(const QTemporaryDir &dir, const char *name, const QByteArray &text) {
    const QString path = dir.filePath(QStringLiteral("Rip History.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    file.close();
    const auto start = Clock::now();
    const RipLibrary::StoredHistory stored = RipLibrary::readHistoryFile(path);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-44s %7.1f MB %9.0f ms %7.1f ns/byte  %zu read, %lld unread, %lld bytes damaged%s\n", name,
                double(text.size()) / 1e6, seconds * 1000, seconds * 1e9 / double(text.size()), stored.records.size(),
                static_cast<long long>(stored.unreadableRecords), static_cast<long long>(stored.damagedBytes),
                stored.cutShort ? ", cut short" : "");
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    QTemporaryDir dir;
    QList<QByteArray> records;
    for (int n = 1; n <= count; ++n)
        records.append(QJsonDocument(test::realisticRecord(n).toJson()).toJson(QJsonDocument::Compact));
    const QByteArray history = "[" + records.join(',') + "]";
    measure(dir, "real records", history);

    // Every 50th record spoilt: a zero block, or its closing quote lost.
    QList<QByteArray> spoilt = records;
    for (qsizetype i = 0; i < spoilt.size(); i += 50) {
        if (i % 100 == 0)
            spoilt[i].replace(spoilt[i].size() / 3, 512, QByteArray(512, '\0'));
        else
            spoilt[i].remove(spoilt[i].indexOf("\",\"tocSHA256\""), 1);
    }
    measure(dir, "real records, every 50th damaged", "[" + spoilt.join(',') + "]");

    const QByteArray smallest = QJsonDocument(test::albumRecordsJson(1).at(0).toObject()).toJson(QJsonDocument::Compact);
    measure(dir, "the smallest records", repeated(smallest, history.size()));
    measure(dir, "[1,1,...] of 2 MB", repeated("1", 2'000'000));
    measure(dir, "[{},{},...] of 2 MB", repeated("{}", 2'000'000));
    measure(dir, "[1,1,...] of 16 MB", repeated("1", 16'000'000));
    measure(dir, "objects that are not records, as large", repeated(R"({"a":[1,2,{"b":"c"}],"d":"e"})", history.size()));
    measure(dir, "records with a key twice, as large", repeated(R"({"date":1,"date":2,"title":"x"})", history.size()));
    measure(dir, "record starts without records, as large", repeated(R"({"date":{"date":[)", history.size()));
    return 0;
}
