// What reading a history file costs per byte, for a real history of records and for files of
// elements that are not such records: the read of any file should cost no more per byte than that
// of a real history.
//
//   build/bench_RipHistoryReadBench [records] [runs] [case]   (default: 20000 records, 5 runs, all cases)
//
// Each file is written to a temporary folder and read as the library reads it at start-up; each
// case is read `runs` times, in turn with the real history, and the fastest run of each kept (a
// shared machine only ever slows a run down). Real records are also read as whole JSON documents
// one by one, the way every record was read before records as this program writes them were read
// straight from the text: that is the cost of a real history that no file may exceed (exit 1).
// Against real records read straight, a case is shown as a ratio, marked where it exceeds 1.25.
#include "common/JsonConventions.h"
#include "library/RipLibrary.h"
#include "support/HistoryRecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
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

// Beyond this, a case is marked against real records read straight: the machine is shared, and
// runs vary.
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

// Real records read as whole JSON documents one by one: seconds.
double timeDocumentRead(const QString &path, size_t &read) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::exit(1);
    const auto start = Clock::now();
    const QByteArray bytes = file.readAll();
    std::vector<AudioCDRipRecord> records;
    Json::forEachArrayElement(bytes, AudioCDRipRecord::jsonKeys(), [&](QByteArrayView text) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return Json::ElementVerdict::unreadable;
        try {
            AudioCDRipRecord record = AudioCDRipRecord::fromJson(document.object());
            if (!record.tracksAgree())
                return Json::ElementVerdict::damaged;
            records.push_back(std::move(record));
            return Json::ElementVerdict::read;
        } catch (const std::exception &) {
            return Json::ElementVerdict::unreadable;
        }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    read = records.size();
    return seconds;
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
    double asDocuments = 1e9;
    {
        double least = 1e9;
        RipLibrary::StoredHistory stored;
        size_t read = 0;
        for (int run = 0; run < runs; ++run) {
            least = std::min(least, timeRead(realPath, stored));
            asDocuments = std::min(asDocuments, timeDocumentRead(realPath, read));
        }
        report("real records", history.size(), least, stored);
        std::printf("%-44s %7.1f MB %9.0f ms %7.1f ns/byte  %zu read\n", "real records, read as documents",
                    double(history.size()) / 1e6, asDocuments * 1000, asDocuments * 1e9 / double(history.size()), read);
        asDocuments = asDocuments * 1e9 / double(history.size());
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

    std::printf("\nper byte against real records read as documents (%.1f ns/byte), allowed up to 1.00x;\n"
                "and against real records read straight, in turn with the case (over %.2fx marked):\n",
                asDocuments, margin);
    bool within = true;
    for (const Case &c : cases) {
        const double ratio = c.nsPerByte / asDocuments;
        const double straight = c.nsPerByte / c.realNsPerByte;
        within = within && ratio <= 1.0;
        std::printf("%-44s %5.2fx%s   %5.2fx (%.1f ns/byte)%s\n", c.name, ratio,
                    ratio > 1.0 ? " costs more" : "", straight, c.realNsPerByte, straight > margin ? " over" : "");
    }
    return within ? 0 : 1;
}
