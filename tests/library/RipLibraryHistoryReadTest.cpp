// Reading a damaged history file: what damage costs, and that no record is lost or changed
// without the history problem saying so.
#include "library/RipLibrary.h"

#include "common/Async.h"
#include "support/HistoryRecords.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

#include <random>

using namespace tavro;

namespace {

constexpr int kRecords = 1000;

const std::vector<AudioCDRipRecord> &written() {
    static const std::vector<AudioCDRipRecord> records = test::realisticRecords(kRecords);
    return records;
}

// Each record's text as the history file holds it.
const QList<QByteArray> &writtenTexts() {
    static const QList<QByteArray> texts = [] {
        QList<QByteArray> list;
        for (const AudioCDRipRecord &record : written())
            list.append(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
        return list;
    }();
    return texts;
}

QByteArray historyText(const QList<QByteArray> &records) { return "[" + records.join(',') + "]"; }

RipLibrary::StoredHistory readText(const test::TempDir &dir, const QByteArray &text) {
    return RipLibrary::readHistoryFile(dir.write(QStringLiteral("Rip History.json"), text));
}

// The keys and array positions that lead to text position `at` of a record's text, and whether
// `at` lies inside a string or a number rather than on the text's structure.
QString pathAt(const QByteArray &text, qsizetype at) {
    struct Level {
        bool object;
        QByteArray key;
        int index = 0;
    };
    std::vector<Level> levels;
    bool inString = false, escaped = false, isKey = false;
    qsizetype stringStart = 0;
    for (qsizetype i = 0; i < at; ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"') {
                inString = false;
                if (isKey)
                    levels.back().key = text.mid(stringStart, i - stringStart);
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            stringStart = i + 1;
            isKey = !levels.empty() && levels.back().object && (text[i - 1] == '{' || text[i - 1] == ',');
        } else if (c == '{' || c == '[') {
            levels.push_back({c == '{', {}, 0});
        } else if (c == '}' || c == ']') {
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && !levels.back().object) {
            ++levels.back().index;
        }
    }
    QString path;
    for (const Level &level : levels)
        path += level.object ? QStringLiteral(".") + QString::fromUtf8(level.key) : QStringLiteral("[%1]").arg(level.index);
    const char c = text[at];
    const bool inValue = inString ? !isKey : (c >= '0' && c <= '9') || c == '.';
    return path + (inValue ? QStringLiteral(" value") : QStringLiteral(" structure"));
}

// Whether a record's text is that of a written record joined to a later one (or to itself) where
// no reader can tell, as bytes cut out between them leave it: at the same place of both, or
// between values of the records themselves with only optional members left out. Such a record is
// whole and well formed, and the file carries no checksum that would tell it from one written.
bool isSameValueJoin(const QByteArray &record, int lo, int hi) {
    int head = lo, tail = lo;
    qsizetype prefix = 0, suffix = 0;
    for (int i = lo; i < hi; ++i) {
        const QByteArray &written = writtenTexts()[i];
        qsizetype p = 0, q = 0;
        while (p < record.size() && p < written.size() && record[p] == written[p])
            ++p;
        while (q < record.size() && q < written.size() && record[record.size() - 1 - q] == written[written.size() - 1 - q])
            ++q;
        if (p > prefix)
            prefix = p, head = i;
        if (q > suffix)
            suffix = q, tail = i;
    }
    if (prefix + suffix < record.size() || head > tail)
        return false;
    const QByteArray &a = writtenTexts()[head], &c = writtenTexts()[tail];
    const QString first = pathAt(a, prefix), second = pathAt(c, c.size() - (record.size() - prefix));
    if (first == second)
        return true;
    // Between values of the record itself, going on at the same or a later key: only optional
    // members are left out, which a record may lack.
    const auto recordKey = [](const QString &path) {
        return path.count(QLatin1Char('.')) == 1 && !path.contains(QLatin1Char('[')) ? path.mid(1, path.indexOf(' ') - 1)
                                                                                    : QString();
    };
    const QString keyA = recordKey(first), keyC = recordKey(second);
    return !keyA.isEmpty() && !keyC.isEmpty() && keyA <= keyC;
}

// The written records that a reading kept, by index; fails when a kept record is not one that
// was written (with `asText`, as its text written again), comes twice or out of file order.
// Records that are same-value joins of the records from lo to hi are left out and counted in
// `joins`.
std::vector<int> keptIndexes(const RipLibrary::StoredHistory &stored, bool asText = false, int lo = 0, int hi = 0,
                             int *joins = nullptr) {
    static const QHash<QString, int> byFolder = [] {
        QHash<QString, int> map;
        for (int i = 0; i < kRecords; ++i)
            map.insert(written()[size_t(i)].folder, i);
        return map;
    }();
    std::vector<int> indexes;
    for (const AudioCDRipRecord &record : stored.records) {
        const int index = byFolder.value(record.folder, -1);
        if (joins && (index < 0 || !(record == written()[size_t(index)])) &&
            isSameValueJoin(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact), lo, hi)) {
            ++*joins;
            continue;
        }
        EXPECT_GE(index, 0) << record.folder.toStdString();
        if (index < 0)
            continue;
        EXPECT_TRUE(record == written()[size_t(index)]) << "changed: " << record.folder.toStdString();
        if (asText) {
            EXPECT_EQ(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact), writtenTexts()[index]);
        }
        EXPECT_TRUE(indexes.empty() || index > indexes.back()) << "twice or out of order: " << index;
        indexes.push_back(index);
    }
    return indexes;
}

std::vector<int> allBut(std::initializer_list<int> lost) {
    std::vector<int> indexes;
    for (int i = 0; i < kRecords; ++i)
        if (std::find(lost.begin(), lost.end(), i) == lost.end())
            indexes.push_back(i);
    return indexes;
}

std::unique_ptr<RipLibrary> libraryIn(const test::TempDir &dir) {
    auto settings = std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    return std::make_unique<RipLibrary>(settings, dir.file(QStringLiteral("data")),
                                        [](AudioCDIdentity) -> Task<bool> { co_return false; });
}

} // namespace

// A crash of the file system leaves a block of zeros that starts in one record's track and ends
// in a track of a later record: the records it touches are lost, and said to be, never joined
// into one record with the other album's tracks; the first save keeps the original aside.
TEST(RipLibraryHistoryRead, AZeroBlockAcrossRecordsIsShownAndNeverJoinsThem) {
    test::TempDir dir;
    QByteArray text = historyText(writtenTexts());
    const qsizetype from = text.indexOf("\"fileName\":\"02 Song 2 of Album 500") + 16;
    const qsizetype to = text.indexOf("\"fileName\":\"03 Song 3 of Album 503") + 16;
    ASSERT_GT(from, 16);
    ASSERT_GT(to, from);
    text.replace(from, to - from, QByteArray(to - from, '\0'));
    const QString path = dir.write(QStringLiteral("data/Rip History.json"), text);

    auto library = libraryIn(dir);
    syncWait(library->start());
    RipLibrary::StoredHistory shown;
    shown.records = library->history();
    EXPECT_EQ(keptIndexes(shown), allBut({499, 500, 501, 502}));
    EXPECT_EQ(library->issue(),
              QStringLiteral("Rip history couldn’t be read. Some of its records couldn’t be read; the others were loaded."));
    ASSERT_TRUE(library->historyProblem().has_value());
    const auto offset = [](int index) {
        qsizetype at = 1;
        for (int i = 0; i < index; ++i)
            at += writtenTexts()[i].size() + 1;
        return at;
    };
    const qsizetype damaged = offset(503) - offset(499);
    EXPECT_EQ(library->historyProblem()->damagedBytes, damaged);
    EXPECT_EQ(library->historyProblem()->text(),
              QStringLiteral("Some records in the rip history couldn’t be read: %1 bytes of the file are damaged. The "
                             "original file will be kept aside when the history is next saved.")
                  .arg(QLocale(QLocale::English).toString(damaged)));

    AudioCDRipRecord newer = test::realisticRecord(0);
    syncWait(library->remember({newer}));
    QFile kept(dir.file(QStringLiteral("data/Rip History (unreadable).json")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), text);
    ASSERT_TRUE(library->historyProblem().has_value());
    EXPECT_TRUE(library->historyProblem()->text().startsWith(QStringLiteral("Some records in the rip history couldn’t be read: ")));
    EXPECT_TRUE(library->historyProblem()->text().endsWith(
        QStringLiteral(" The original file was kept as “Rip History (unreadable).json”.")));
    EXPECT_EQ(RipLibrary::readHistoryFile(path).records.size(), size_t(kRecords - 4 + 1));
}

// Where each record's text starts in the history file of all written records.
qsizetype offsetOf(int index) {
    static const std::vector<qsizetype> offsets = [] {
        std::vector<qsizetype> list{1};
        for (const QByteArray &text : writtenTexts())
            list.push_back(list.back() + text.size() + 1);
        return list;
    }();
    return offsets[size_t(index)];
}

// Holes of zeros or of bytes cut out, anywhere in the file and of any length: every record kept is
// one that was written, and the records lost are counted, or the problem says that some were
// lost. Each hole is read with the records around it (from three before the first record it
// touches to three after the last, as the file holds them), which read as in the whole file: a
// record away from the damage is read on its own.
TEST(RipLibraryHistoryRead, RandomHolesLoseNoRecordSilently) {
    test::TempDir dir;
    const QByteArray text = historyText(writtenTexts());
    const auto recordAt = [](qsizetype offset) {
        int index = 0;
        while (index + 1 < kRecords && offsetOf(index + 1) <= offset)
            ++index;
        return index;
    };
    // Over other seeds about one hole in 1,600 cuts out whole records, or joins two records into
    // the text of a written one, in a way that leaves nothing to see.
    std::mt19937 random(20261218);
    int counted = 0, joins = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const bool zeros = trial % 2 == 0;
        const qsizetype at = std::uniform_int_distribution<qsizetype>(1, text.size() - 2)(random);
        const qsizetype length = std::min(std::uniform_int_distribution<qsizetype>(1, 8192)(random), text.size() - at);
        SCOPED_TRACE(QStringLiteral("trial %1: %2 bytes at %3 %4").arg(trial).arg(length).arg(at).arg(zeros ? "zeroed" : "cut").toStdString());
        const int lo = std::max(0, recordAt(at) - 3), hi = std::min(kRecords, recordAt(at + length - 1) + 4);
        // From the bracket or comma before record lo to the comma or bracket after record hi - 1.
        const qsizetype from = offsetOf(lo) - 1;
        QByteArray window = text.mid(from, offsetOf(hi) - from);
        window.front() = '[';
        window.back() = ']';
        if (zeros)
            window.replace(at - from, length, QByteArray(length, '\0'));
        else
            window.remove(at - from, length);
        const RipLibrary::StoredHistory stored = readText(dir, window);
        int joined = 0;
        const std::vector<int> kept = keptIndexes(stored, true, lo, hi, &joined);
        joins += joined;
        if (joined > 0)
            continue; // the records cut out with the join are beyond telling
        EXPECT_LT(qsizetype(kept.size()), hi - lo);
        EXPECT_GE(stored.unreadableRecords, 1);
        if (stored.damagedBytes == 0 && !stored.cutShort) {
            EXPECT_EQ(qsizetype(kept.size()) + stored.unreadableRecords, hi - lo);
            ++counted;
        }
        if (zeros) {
            EXPECT_GT(stored.damagedBytes, 0);
        }
    }
    RecordProperty("counted", counted);
    RecordProperty("joins", joins);
    EXPECT_LT(joins, 5);
}

// Each kind of bad record, first, in the middle and last of a file, costs that record only.
TEST(RipLibraryHistoryRead, OneBadRecordCostsThatRecord) {
    struct Kind {
        const char *name;
        std::function<QByteArray(QByteArray)> spoil;
    };
    const auto replaced = [](const char *from, const char *to) {
        return [from, to](QByteArray record) {
            const qsizetype at = record.indexOf(from);
            EXPECT_GE(at, 0) << from;
            return record.replace(at, qsizetype(qstrlen(from)), to);
        };
    };
    const std::vector<Kind> kinds = {
        {"an unclosed string", [](QByteArray record) {
             return record.remove(record.indexOf("\",\"tocSHA256\""), 1);
         }},
        {"an unclosed bracket", replaced("\"],\"verifiedTracks\"", "\",\"verifiedTracks\"")},
        {"an unclosed object", replaced("},{\"fileName\":\"02", ",{\"fileName\":\"02")},
        {"a record cut off mid-way", [](QByteArray record) { return record.left(record.size() / 2); }},
        {"a tab inside a string", replaced(" - Album", "\t- Album")},
        {"a key twice", replaced("\"title\":", "\"date\":1,\"title\":")},
        {"a track number repeated", replaced("\"number\":2,", "\"number\":1,")},
        {"tracks out of order", [](QByteArray record) {
             const qsizetype first = record.indexOf("{\"fileName\":\"01");
             const qsizetype second = record.indexOf("{\"fileName\":\"02");
             const qsizetype third = record.indexOf("{\"fileName\":\"03");
             const QByteArray one = record.mid(first, second - first - 1), two = record.mid(second, third - second - 1);
             return record.replace(first, third - first - 1, two + "," + one);
         }},
        {"more tracks than its count", [](QByteArray record) {
             const qsizetype at = record.indexOf("\"trackCount\":") + 13;
             const qsizetype end = record.indexOf(',', at);
             return record.replace(at, end - at, "2");
         }},
        {"a track file named for another number", replaced("\"fileName\":\"02 ", "\"fileName\":\"03 ")},
    };
    // Ten files, each with three kinds: every kind once first, once in the middle and once last.
    test::TempDir dir;
    const int n = int(kinds.size());
    for (int file = 0; file < n; ++file) {
        const Kind *placed[3] = {&kinds[size_t(file)], &kinds[size_t((file + 1) % n)], &kinds[size_t((file + 2) % n)]};
        const int bad[3] = {0, kRecords / 2, kRecords - 1};
        SCOPED_TRACE(QStringLiteral("first %1, middle %2, last %3").arg(placed[0]->name, placed[1]->name, placed[2]->name).toStdString());
        QList<QByteArray> records = writtenTexts();
        for (int k = 0; k < 3; ++k) {
            records[bad[k]] = placed[k]->spoil(records[bad[k]]);
            ASSERT_NE(records[bad[k]], writtenTexts()[bad[k]]);
        }
        const RipLibrary::StoredHistory stored = readText(dir, historyText(records));
        EXPECT_EQ(keptIndexes(stored), allBut({bad[0], bad[1], bad[2]}));
        EXPECT_GE(stored.unreadableRecords, 1);
    }
}

// A cut-off last record says the file is cut short; a bad value in a record that is otherwise
// whole costs that one record, counted.
TEST(RipLibraryHistoryRead, TheProblemSaysWhatWasLost) {
    struct Case {
        const char *name;
        QByteArray file;
        QString text;
        QString line;
    };
    QList<QByteArray> badDate = writtenTexts().mid(0, 3);
    badDate[1].replace("\"date\":", "\"date\":\"yesterday\",\"was\":");
    QList<QByteArray> cut = writtenTexts().mid(0, 3);
    cut[2] = cut[2].left(100);
    const std::vector<Case> cases = {
        {"a bad date", historyText(badDate), QStringLiteral("1 record in the rip history couldn’t be read."),
         QStringLiteral("1 of 3 records couldn’t be read; the others were loaded.")},
        {"cut short", "[" + cut.join(','), QStringLiteral("Some records in the rip history couldn’t be read: the file is cut short."),
         QStringLiteral("Some of its records couldn’t be read; the others were loaded.")},
        {"one byte after the end", historyText(writtenTexts().mid(0, 2)) + "x",
         QStringLiteral("Some records in the rip history couldn’t be read: 1 byte of the file is damaged."),
         QStringLiteral("Some of its records couldn’t be read; the others were loaded.")},
        {"damaged and cut short", "[" + writtenTexts()[0].left(50) + QByteArray(3, '\0') + writtenTexts()[1] + ",{\"date\":",
         QStringLiteral("Some records in the rip history couldn’t be read: 53 bytes of the file are damaged, and it is "
                        "cut short."),
         QStringLiteral("Some of its records couldn’t be read; the others were loaded.")},
        {"nothing readable", "[{\"date\":1,\"title\":\"\x01\"}]",
         QStringLiteral("Some records in the rip history couldn’t be read: 23 bytes of the file are damaged."),
         QStringLiteral("None of its records could be read.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.write(QStringLiteral("data/Rip History.json"), c.file);
        auto library = libraryIn(dir);
        syncWait(library->start());
        ASSERT_TRUE(library->historyProblem().has_value());
        EXPECT_EQ(library->historyProblem()->text(),
                  c.text + QStringLiteral(" The original file will be kept aside when the history is next saved."));
        EXPECT_EQ(library->issue(), QStringLiteral("Rip history couldn’t be read. ") + c.line);
    }
}
