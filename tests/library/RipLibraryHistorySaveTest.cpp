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
#include <functional>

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

AudioCDRipRecord newRecord() { return test::newAlbumRecord(QStringLiteral("New")); }

// A history file of three good records and, between them, one that cannot be read.
QByteArray damagedHistory() {
    QJsonArray records = test::albumRecordsJson(3);
    // Whole, but with a date no rip writes: one record that can't be read.
    QJsonObject undated = test::albumRecordsJson(4).at(3).toObject();
    undated.insert(QStringLiteral("date"), QStringLiteral("yesterday"));
    records.insert(1, undated);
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

TEST(RipLibraryHistorySave, AFileThatReadsInFullAtTheSaveEndsTheHistoryProblem) {
    // The load fails in full (a symbolic link where the file should be, never followed) or in
    // part; by the first save the file reads in full: its records are merged, nothing is kept
    // aside, and the problem and its line go.
    const QByteArray stored = QJsonDocument(test::albumRecordsJson(3)).toJson(QJsonDocument::Compact);
    for (const bool inFull : {true, false}) {
        SCOPED_TRACE(inFull ? "the load failed in full" : "a record failed to load");
        Folder f;
        QDir().mkpath(f.data);
        if (inFull)
            ASSERT_TRUE(QFile::link(f.dir.write(QStringLiteral("elsewhere.json"), stored), f.file));
        else
            f.dir.write(QStringLiteral("data/Rip History.json"), damagedHistory());
        auto library = f.make();
        syncWait(library->start());
        ASSERT_TRUE(library->historyProblem().has_value());
        EXPECT_EQ(library->issue(), library->historyProblem()->line);

        QFile::remove(f.file);
        f.dir.write(QStringLiteral("data/Rip History.json"), stored);
        syncWait(library->remember({newRecord()}));
        EXPECT_EQ(folders(library->history()), QStringList(kStored) << QStringLiteral("/r/New"));
        EXPECT_FALSE(library->historyProblem().has_value());
        EXPECT_FALSE(library->issue().has_value());
        EXPECT_EQ(entries(f.data), QStringList{QStringLiteral("Rip History.json")});
    }
}

namespace {

const QString kNamesTaken = QStringLiteral(
    "The rip history couldn’t be saved. The original file can’t be kept aside, as “Rip History (unreadable).json” "
    "to “Rip History (unreadable 100).json” all exist. Move some of them to another folder.");
const QString kNotStored =
    QStringLiteral(" New rips are listed but not stored until a rip or an import adds to the history again.");


} // namespace

TEST(RipLibraryHistorySave, AFailedSaveStaysInTheHistoryProblemUntilASaveSucceeds) {
    struct Case {
        const char *name;
        std::function<void(Folder &)> before; // before start-up
        std::function<void(Folder &)> fail;   // after start-up: the next save fails
        std::function<void(Folder &)> mend;   // the next save succeeds
        QString failed;                       // the band's text after the failed save
        QString saved;                        // … after the save that succeeded; empty: no band
    };
    const auto takeAsideNames = [](Folder &f) {
        for (int n = 1; n <= 100; ++n)
            f.dir.write(n == 1 ? QStringLiteral("data/Rip History (unreadable).json")
                               : QStringLiteral("data/Rip History (unreadable %1).json").arg(n),
                        "taken");
    };
    const std::vector<Case> cases{
        {"every aside name taken",
         [](Folder &f) { f.dir.write(QStringLiteral("data/Rip History.json"), damagedHistory()); }, takeAsideNames,
         [](Folder &f) { QFile::remove(f.data + QStringLiteral("/Rip History (unreadable 7).json")); },
         QStringLiteral("1 record in the rip history couldn’t be read. ") + kNamesTaken + kNotStored,
         QStringLiteral("1 record in the rip history couldn’t be read. The original file was kept as “Rip History "
                        "(unreadable 7).json”.")},
        {"the data folder cannot be made", [](Folder &) {},
         [](Folder &f) { f.dir.write(QStringLiteral("data"), "a file"); },
         [](Folder &f) { QFile::remove(f.data); },
         QStringLiteral("The rip history couldn’t be saved. Not a directory.") + kNotStored, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        c.before(f);
        auto library = f.make();
        syncWait(library->start());
        c.fail(f);
        syncWait(library->remember({test::newAlbumRecord(QStringLiteral("A"), 1)}));
        ASSERT_TRUE(library->historyProblem().has_value());
        EXPECT_EQ(library->historyProblem()->text(), c.failed);
        ASSERT_TRUE(library->issue().has_value());
        EXPECT_TRUE(library->issue()->startsWith(QStringLiteral("Rip history couldn’t be saved. ")));
        EXPECT_EQ(library->issue(), library->historyProblem()->line); // said once, by the band

        // A disc event resets the problem line; the band stays. A save that fails again keeps it.
        library->setIssue(std::nullopt);
        syncWait(library->remember({test::newAlbumRecord(QStringLiteral("B"), 2)}));
        ASSERT_TRUE(library->historyProblem().has_value());
        EXPECT_EQ(library->historyProblem()->text(), c.failed);

        c.mend(f);
        syncWait(library->remember({test::newAlbumRecord(QStringLiteral("C"), 3)}));
        EXPECT_EQ(folders(RipLibrary::readHistoryFile(f.file).records), folders(library->history()));
        if (c.saved.isEmpty()) {
            EXPECT_FALSE(library->historyProblem().has_value());
        } else {
            ASSERT_TRUE(library->historyProblem().has_value());
            EXPECT_EQ(library->historyProblem()->text(), c.saved);
        }
        EXPECT_FALSE(library->issue().has_value());
    }
}

TEST(RipLibraryHistorySave, AFailedSaveGoesWhenDismissedAndComesBackWithTheNextFailure) {
    Folder f;
    auto library = f.make();
    syncWait(library->start());
    f.dir.write(QStringLiteral("data"), "a file");
    syncWait(library->remember({test::newAlbumRecord(QStringLiteral("A"), 1)}));
    ASSERT_TRUE(library->historyProblem().has_value());
    library->dismissHistoryProblem();
    EXPECT_FALSE(library->historyProblem().has_value());
    EXPECT_FALSE(library->issue().has_value());
    syncWait(library->remember({test::newAlbumRecord(QStringLiteral("B"), 2)}));
    ASSERT_TRUE(library->historyProblem().has_value());
    EXPECT_EQ(library->historyProblem()->text(), QStringLiteral("The rip history couldn’t be saved. Not a directory.") + kNotStored);
}
