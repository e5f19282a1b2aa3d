// How the history page copes with a long history: the time from a history change to the repainted
// window, and the memory of the whole process, for histories of many realistic records (twelve
// verified tracks each).
//
//   build/bench_RipHistoryPageBench [--hidden] [records ...]      (default: 10000 20000 50000)
//
// Each size runs in a process of its own, so that its memory figure is not raised by the one
// before. The page is first built and changed while hidden, as during a rip, when the window shows
// the rip page; then shown and changed again (--hidden stops before showing it). The changes timed
// are the usual ones: a new rip at the top of the list, an import that adds records all through it,
// a rip of an album ripped before (its record moves to the top), and a change of the selected
// record's title.
//
//   build/bench_RipHistoryPageBench --write <file> <records>
//
// writes such a history as a history file, to measure the application itself with it, and
//
//   build/bench_RipHistoryPageBench --read <file>
//
// reads a history file as the library does at start-up and tells the memory its records take, and
// the memory and time a save needs to form its text.
#include "app/RipHistoryPage.h"
#include "library/RipLibrary.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <malloc.h>

using namespace tavro;

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The process's resident memory in MB.
double residentMB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// The heap's bytes in use in MB: resident memory also holds freed memory the allocator keeps.
double heapMB() { return double(mallinfo2().uordblks) / (1024.0 * 1024.0); }

const QDateTime base = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);

// A rip like the ones the program saves, made `hoursAgo` before the start date.
AudioCDRipRecord record(int number, double hoursAgo) {
    AudioCDRipRecord rip;
    const QString artist = QStringLiteral("Artist Number %1").arg(number % 997);
    const QString album = QStringLiteral("Album Title Number %1").arg(number);
    rip.folder = QStringLiteral("/home/collector/Music/%1/%2").arg(artist, album);
    rip.title = artist + QStringLiteral(" – ") + album;
    rip.date = base.addSecs(qint64(-hoursAgo * 3600));
    rip.trackCount = 12;
    rip.musicBrainzID = QStringLiteral("abcdefghijklmnopqrstuvwxyz%1-").arg(number, 8, 10, QLatin1Char('0'));
    rip.tocSHA256 = QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0'));
    rip.coverFile = QStringLiteral("cover.jpg");
    rip.releaseID = QUuid::createUuid();
    rip.discNumber = 1;
    QStringList files;
    std::vector<AudioCDRipRecord::VerifiedTrack> tracks;
    for (int t = 1; t <= 12; ++t) {
        AudioCDRipRecord::VerifiedTrack track;
        track.number = t;
        track.fileName = QStringLiteral("%1 Song Title of Track %1.flac").arg(t, 2, 10, QLatin1Char('0'));
        track.frames = 588 * 75 * 240 + number + t;
        track.pcmSHA256 = QStringLiteral("%1%2").arg(number, 32, 16, QLatin1Char('0')).arg(t, 32, 16, QLatin1Char('f'));
        files << track.fileName;
        tracks.push_back(track);
    }
    rip.trackFiles = files;
    rip.verifiedTracks = tracks;
    return rip;
}

struct Figures {
    double worst = 0;
    double total = 0;
    int count = 0;
    void add(double ms) {
        worst = std::max(worst, ms);
        total += ms;
        ++count;
    }
};

int runOne(int records, bool hiddenOnly, int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir data;
    auto settings = std::make_shared<QSettings>(data.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    RipLibrary library(settings, data.filePath(QStringLiteral("Data")));
    const double empty = residentMB();
    const double emptyHeap = heapMB();

    RipLibrary::History history;
    history.reserve(size_t(records));
    for (int i = 0; i < records; ++i)
        history.push_back(record(i, i * 2.0));
    library.setHistory(history);
    const double withHistory = residentMB();
    const double withHistoryHeap = heapMB();

    // Built and changed while another page is in front.
    auto started = Clock::now();
    RipHistoryPage page(library);
    const double built = milliseconds(started);
    Figures hidden;
    for (int round = 0; round < 3; ++round) {
        RipLibrary::History changed = RipLibrary::mergedHistory(library.history(), {record(records + 1000 + round, -10.0 - round)});
        const auto start = Clock::now();
        library.setHistory(std::move(changed));
        QCoreApplication::processEvents();
        hidden.add(milliseconds(start));
    }
    const double withPage = residentMB();
    const double withPageHeap = heapMB();
    std::printf("%d records\n", records);
    std::printf("  page built hidden: %.1f ms\n", built);
    std::printf("  new rip at the top, page hidden: %.1f ms mean, %.1f ms worst\n", hidden.total / hidden.count,
                hidden.worst);
    std::printf("  resident memory: %.0f MB without history, %.0f MB with it, %.0f MB with the hidden page\n", empty,
                withHistory, withPage);
    std::printf("  heap in use:     %.0f MB without history, %.0f MB with it, %.0f MB with the hidden page\n",
                emptyHeap, withHistoryHeap, withPageHeap);
    std::fflush(stdout);
    if (hiddenOnly)
        return 0;

    page.resize(900, 640);
    started = Clock::now();
    page.show();
    QCoreApplication::processEvents();
    page.repaint();
    const double firstShow = milliseconds(started);
    const double shown = residentMB();

    // Each change: the library's new list is formed first (that is the library's own work), then
    // the clock runs from the change to the window painted again.
    Figures top, import, again, rename;
    Figures merging;
    int next = records;
    const auto change = [&](Figures &figures, const std::function<RipLibrary::History()> &make) {
        const auto merge = Clock::now();
        RipLibrary::History changed = make();
        merging.add(milliseconds(merge));
        const auto start = Clock::now();
        library.setHistory(std::move(changed));
        QCoreApplication::processEvents();
        page.repaint();
        figures.add(milliseconds(start));
    };
    for (int round = 0; round < 3; ++round) {
        change(top, [&] { return RipLibrary::mergedHistory(library.history(), {record(next++, -1.0 - round)}); });
        change(import, [&] {
            std::vector<AudioCDRipRecord> found;
            for (int i = 0; i < 100; ++i)
                found.push_back(record(next++, (i * records / 100) * 2.0 + 1.0));
            return RipLibrary::mergedHistory(library.history(), std::move(found));
        });
        change(again, [&] {
            AudioCDRipRecord earlier = library.history()[library.history().size() / 2];
            earlier.date = base.addSecs(3600 * (10 + round));
            return RipLibrary::mergedHistory(library.history(), {earlier});
        });
        change(rename, [&] {
            RipLibrary::History renamed = library.history();
            const auto selected = std::find_if(renamed.begin(), renamed.end(), [&](const AudioCDRipRecord &r) {
                return page.selectedRip() && r.folder == *page.selectedRip();
            });
            if (selected != renamed.end())
                selected->title += QStringLiteral(" (Remastered)");
            return renamed;
        });
    }
    // Walking the list with the keyboard, as a user looks through it.
    const auto walk = Clock::now();
    auto *list = page.findChild<QAbstractItemView *>();
    for (int i = 0; i < 50; ++i) {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &down);
        QCoreApplication::processEvents();
        page.repaint();
    }
    const double pageDown = milliseconds(walk) / 50;
    const double after = residentMB();
    const double afterHeap = heapMB();

    std::printf("  first show: %.1f ms\n", firstShow);
    const auto print = [](const char *what, const Figures &f) {
        std::printf("  %-34s %8.1f ms mean, %8.1f ms worst\n", what, f.total / f.count, f.worst);
    };
    print("new rip at the top:", top);
    print("import of 100 records:", import);
    print("earlier album ripped again:", again);
    print("selected record's title changed:", rename);
    print("(library's merge, not timed above):", merging);
    std::printf("  page down: %.1f ms\n", pageDown);
    std::printf("  resident memory: %.0f MB shown, %.0f MB after the changes (heap in use %.0f MB)\n", shown, after,
                afterHeap);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--write") {
        QJsonArray array;
        const int records = QByteArray(argv[3]).toInt();
        for (int i = 0; i < records; ++i)
            array.append(record(i, i * 2.0).toJson());
        QFile file(QString::fromLocal8Bit(argv[2]));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(array).toJson(QJsonDocument::Compact)) < 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc == 3 && QByteArray(argv[1]) == "--read") {
        const double before = heapMB();
        const double residentBefore = residentMB();
        const RipLibrary::History history = RipLibrary::readHistoryFile(QString::fromLocal8Bit(argv[2])).records;
        std::printf("%zu records read: heap in use %.0f MB more, resident memory %.0f MB more", history.size(),
                    heapMB() - before, residentMB() - residentBefore);
        malloc_trim(0);
        std::printf(" (%.0f MB after the allocator returned its free memory)\n", residentMB() - residentBefore);
        // The history file's text as a save forms it.
        const double beforeText = residentMB();
        const auto start = Clock::now();
        const QByteArray text = AudioCDRipRecord::toJsonText(history);
        std::printf("its text (%.0f MB) formed in %.0f ms, resident memory %.0f MB more\n",
                    double(text.size()) / (1024.0 * 1024.0), milliseconds(start), residentMB() - beforeText);
        return 0;
    }
    QList<int> sizes;
    bool hiddenOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--hidden")
            hiddenOnly = true;
        else
            sizes << QByteArray(argv[i]).toInt();
    }
    if (sizes.isEmpty())
        sizes = {10000, 20000, 50000};
    if (sizes.size() == 1)
        return runOne(sizes.front(), hiddenOnly, 1, argv);
    QCoreApplication app(argc, argv);
    int status = 0;
    for (const int size : sizes) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments{QString::number(size)};
        if (hiddenOnly)
            arguments.prepend(QStringLiteral("--hidden"));
        child.start(QString::fromLocal8Bit(argv[0]), arguments);
        child.waitForFinished(-1);
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            status = 1;
    }
    return status;
}
