// Saving the rip history over a file that did not load in full: a save killed at any step leaves
// the stored records readable under the file's own name until the new file replaces it, and a
// save that fails stays in the history problem until a save succeeds or the user dismisses it.
#include "library/RipLibrary.h"

#include "common/Async.h"
#include "support/AudioFixtures.h"
#include "support/HistoryRecords.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

using namespace tavro;

namespace {

// Set in a child process only: the number of file-system steps (a link, a rename, an fsync) it
// takes before it dies as if killed; below zero, it never dies.
std::atomic<int> stepsToLive{-1};
// Set in a child process only: hard links are refused, as vfat and some FUSE file systems do.
std::atomic<bool> linksRefused{false};

int afterStep(long result) {
    if (stepsToLive >= 0 && --stepsToLive < 0)
        ::kill(::getpid(), SIGKILL);
    return int(result);
}

} // namespace

// The code under test is linked in statically, so these stand in front of the C library's own.
extern "C" int fsync(int fd) noexcept { return afterStep(::syscall(SYS_fsync, fd)); }
extern "C" int renameat(int fromFolder, const char *from, int toFolder, const char *to) noexcept {
    return afterStep(::syscall(SYS_renameat, fromFolder, from, toFolder, to));
}
extern "C" int rename(const char *from, const char *to) noexcept { return renameat(AT_FDCWD, from, AT_FDCWD, to); }
extern "C" int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags) noexcept {
    if (linksRefused) {
        errno = EPERM;
        return -1;
    }
    return afterStep(::syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}
extern "C" int link(const char *from, const char *to) noexcept { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

namespace {

const QString kAside = QStringLiteral("Rip History (unreadable).json");

QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QStringList folders(const RipLibrary::History &history) {
    QStringList result;
    for (const auto &record : history)
        result << record.folder;
    std::sort(result.begin(), result.end());
    return result;
}

AudioCDRipRecord newRecord() {
    AudioCDRipRecord record;
    record.folder = QStringLiteral("/r/New");
    record.title = QStringLiteral("New");
    record.date = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    record.trackCount = 1;
    return record;
}

// A history file of three good records and, between them, one that cannot be read.
QByteArray damagedHistory() {
    QJsonArray records = test::albumRecordsJson(3);
    records.insert(1, QJsonObject{{QStringLiteral("folder"), 3}});
    return QJsonDocument(records).toJson(QJsonDocument::Compact);
}

const QStringList kStored = {QStringLiteral("/r/Album 1"), QStringLiteral("/r/Album 2"), QStringLiteral("/r/Album 3")};

struct Folder {
    test::TempDir dir;
    std::shared_ptr<QSettings> settings =
        std::make_shared<QSettings>(dir.file(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    QString data = dir.file(QStringLiteral("data"));
    QString file = data + QStringLiteral("/Rip History.json");

    std::unique_ptr<RipLibrary> make() const {
        return std::make_unique<RipLibrary>(settings, data, [](AudioCDIdentity) -> Task<bool> { co_return false; });
    }
};

// Runs the save of a library whose history file did not load in full in a child process that
// dies after `steps` file-system steps. Returns true when the child was killed, false when the
// save ended first.
bool saveKilledAfter(const QString &file, int steps, bool refuseLinks) {
    const pid_t child = ::fork();
    if (child == 0) {
        linksRefused = refuseLinks;
        stepsToLive = steps;
        RipLibrary::HistoryReread reread;
        try {
            RipLibrary::writeHistoryFile(file, {newRecord()}, true, reread);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return false;
}

} // namespace

TEST(RipLibraryHistorySave, ASaveKilledAtAnyStepLosesNoRecordAndTheNextStartStillSaysSo) {
    const QByteArray original = damagedHistory();
    for (const bool refuseLinks : {false, true}) {
        SCOPED_TRACE(refuseLinks ? "hard links refused" : "hard links");
        bool killed = true;
        int killedBefore = 0, killedAfter = 0; // the replace
        for (int steps = 0; killed; ++steps) {
            SCOPED_TRACE(steps);
            ASSERT_LT(steps, 20) << "the save never ended";
            Folder f;
            f.dir.write(QStringLiteral("data/Rip History.json"), original);
            killed = saveKilledAfter(f.file, steps, refuseLinks);

            // Until the new file is in place, the original is there under its own name.
            const bool replaced = QFileInfo::exists(f.file) && test::readFile(f.file) != original;
            if (killed)
                ++(replaced ? killedAfter : killedBefore);
            auto library = f.make();
            syncWait(library->start());
            if (replaced) {
                EXPECT_EQ(folders(library->history()), QStringList(kStored) << QStringLiteral("/r/New"));
                EXPECT_EQ(test::readFile(f.data + QLatin1Char('/') + kAside), original);
                EXPECT_FALSE(library->historyProblem().has_value());
            } else {
                EXPECT_EQ(folders(library->history()), kStored);
                ASSERT_TRUE(library->historyProblem().has_value());
                EXPECT_EQ(library->historyProblem()->unreadRecords, 1);
            }
            // Nothing half-written is left once the next start has cleaned up.
            for (const QString &name : entries(f.data))
                if (name != QFileInfo(f.file).fileName())
                    EXPECT_EQ(test::readFile(f.data + QLatin1Char('/') + name), original) << name.toStdString();

            // The next save completes what the killed one began.
            syncWait(library->remember({newRecord()}));
            EXPECT_EQ(folders(RipLibrary::readHistoryFile(f.file).records), QStringList(kStored) << QStringLiteral("/r/New"));
            EXPECT_EQ(test::readFile(f.data + QLatin1Char('/') + kAside), original);
            if (!refuseLinks)
                EXPECT_EQ(entries(f.data), (QStringList{QStringLiteral("Rip History (unreadable).json"),
                                                        QStringLiteral("Rip History.json")}));
        }
        // Killed once the second name was made, once the new file was written, once it was in place.
        EXPECT_GE(killedBefore, 3);
        EXPECT_EQ(killedAfter, 1);
    }
}
