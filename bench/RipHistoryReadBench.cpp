// What reading a history file costs per byte, for a real history of records and for files of
// elements that cannot be records: the read of any file should cost no more per byte than that of
// real records.
//
//   build/bench_RipHistoryReadBench [records] [runs] [case]   (default: 20000 records, 5 runs, all cases)
//
// Each file is written to a temporary folder and read as the library reads it at start-up; each
// case is read `runs` times, in turn with the real history, and the fastest run of each kept (a
// shared machine only ever slows a run down). Exits with 1 when a case costs more per byte than
// real records by more than the margin.
#include "library/RipLibrary.h"
#include "support/HistoryRecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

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

// How much more per byte than real records a case may cost: the machine is shared, and runs vary.
constexpr double margin = 1.25;

int runs = 5;

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    return path;
}

// Seconds to read a history file, and what it held.
double timeRead(const QString &path, RipLibrary::StoredHistory &stored) {
    stored = {}; // the last run's records are freed outside the time measured
    const auto start = Clock::now();
    stored = RipLibrary::readHistoryFile(path);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char *name, qsizetype bytes, double seconds, const RipLibrary::StoredHistory &stored) {
    std::printf("%-44s %7.1f MB %9.0f ms %7.1f ns/byte  %zu read, %lld unread, %lld bytes damaged%s\n", name,
                double(bytes) / 1e6, seconds * 1000, seconds * 1e9 / double(bytes), stored.records.size(),
                static_cast<long long>(stored.unreadableRecords), static_cast<long long>(stored.damagedBytes),
                stored.cutShort ? ", cut short" : "");
    std::fflush(stdout);
}

// The least times per byte, in nanoseconds, of reading `text` and the real history, read in turn
// so that both see the same state of the machine.
std::pair<double, double> measure(const QTemporaryDir &dir, const char *name, const QByteArray &text,
                                  const QString &realPath, qsizetype realBytes) {
    const QString path = writeFile(dir, QStringLiteral("Case.json"), text);
    double least = 1e9, leastReal = 1e9;
    RipLibrary::StoredHistory stored;
    for (int run = 0; run < runs; ++run) {
        leastReal = std::min(leastReal, timeRead(realPath, stored));
        least = std::min(least, timeRead(path, stored));
    }
    report(name, text.size(), least, stored);
    return {least * 1e9 / double(text.size()), leastReal * 1e9 / double(realBytes)};
}

struct Case {
    const char *name;
    double nsPerByte;
    double realNsPerByte; // real records, read in turn with the case
};

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    if (argc > 2)
        runs = std::max(1, QByteArray(argv[2]).toInt());
    // Only the cases whose name holds this text, beside real records: for a profiler.
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    QTemporaryDir dir;
    QList<QByteArray> records;
    for (int n = 1; n <= count; ++n)
        records.append(QJsonDocument(test::realisticRecord(n).toJson()).toJson(QJsonDocument::Compact));
    const QByteArray history = "[" + records.join(',') + "]";
    const QString realPath = writeFile(dir, QStringLiteral("Rip History.json"), history);
    {
        double least = 1e9;
        RipLibrary::StoredHistory stored;
        for (int run = 0; run < runs; ++run)
            least = std::min(least, timeRead(realPath, stored));
        report("real records", history.size(), least, stored);
    }

    std::vector<Case> cases;
    // A case's text is made only when the case is measured.
    const auto add = [&](const char *name, const auto &text) {
        if (!QByteArray(name).contains(only))
            return;
        const auto [ns, realNs] = measure(dir, name, text(), realPath, history.size());
        cases.push_back({name, ns, realNs});
    };
    add("real records, every 50th damaged", [&] {
        // Every 50th record spoilt: a zero block, or its closing quote lost.
        QList<QByteArray> spoilt = records;
        for (qsizetype i = 0; i < spoilt.size(); i += 50) {
            if (i % 100 == 0)
                spoilt[i].replace(spoilt[i].size() / 3, 512, QByteArray(512, '\0'));
            else
                spoilt[i].remove(spoilt[i].indexOf("\",\"tocSHA256\""), 1);
        }
        return "[" + spoilt.join(',') + "]";
    });

    const QByteArray smallest = QJsonDocument(test::albumRecordsJson(1).at(0).toObject()).toJson(QJsonDocument::Compact);
    add("the smallest records", [&] { return repeated(smallest, history.size()); });
    add("[1,1,...] of 2 MB", [&] { return repeated("1", 2'000'000); });
    add("[{},{},...] of 2 MB", [&] { return repeated("{}", 2'000'000); });
    add("[1,1,...] of 16 MB", [&] { return repeated("1", 16'000'000); });
    add("objects that are not records, as large", [&] { return repeated(R"({"a":[1,2,{"b":"c"}],"d":"e"})", history.size()); });
    add("records with a key twice, as large", [&] { return repeated(R"({"date":1,"date":2,"title":"x"})", history.size()); });
    add("record starts without records, as large", [&] { return repeated(R"({"date":{"date":[)", history.size()); });

    std::printf("\nper byte against real records read in turn with it, allowed up to %.2fx:\n", margin);
    bool within = true;
    for (const Case &c : cases) {
        const double ratio = c.nsPerByte / c.realNsPerByte;
        const bool over = ratio > margin;
        within = within && !over;
        std::printf("%-44s %5.2fx (real records %.1f ns/byte)%s\n", c.name, ratio, c.realNsPerByte,
                    over ? "  costs more per byte than real records" : "");
    }
    return within ? 0 : 1;
}
