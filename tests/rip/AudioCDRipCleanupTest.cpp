/*
 * Exercises the journal that lets an interrupted rip be cleared away later. registerRip writes a
 * locked JSON entry, a rip fills a staging folder in the destination and may record claimed album
 * names, and then either finish ends the job or, after a crash, recover finds the unlocked entry
 * and removes what it points to. The Journal fixture joins a temporary folder, a replaceable list
 * of volumes and the cleanup object under test. Crashes are played by dropping an entry's lock or
 * by killing a forked child. The last test uses the system's own volume identities.
 */
#include "rip/AudioCDRipCleanup.h"

#include "common/Async.h"
#include "rip/AudioCDRip.h"
#include "common/JsonConventions.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tavro;
using tavro::test::TempDir;
using Volume = AudioCDRipCleanup::Volume;

namespace {

const QString disconnected = QStringLiteral(
    "The destination drive disconnected. Reconnect it to clear the incomplete rip, then choose Rip CD again.");

// A stand-in for the system's volumes: a list of mount points with identities, and the identity
// of everything outside them ("/" in real life).
struct FakeVolumes {
    // Shared between the test and the callbacks handed to the cleanup object, which call in from
    // another thread; the mutex guards the lookups and set().
    struct Data {
        std::mutex mutex;
        std::vector<Volume> list;
        // Unset means that paths outside the listed volumes have no identity at all, which is a
        // different case from having an identity that does not match.
        std::optional<QString> outside;
        // False plays a file system that hands out new inode numbers at every mount.
        bool keepsInodes = true;
        // Runs during each identity lookup, which gives a test a foothold inside an operation.
        std::function<void()> onLookup;
    };
    std::shared_ptr<Data> data = std::make_shared<Data>();

    // Replaces both values together, so leaving out the second argument also clears an earlier
    // outside identity.
    void set(std::vector<Volume> list, std::optional<QString> outside = std::nullopt) {
        std::lock_guard lock(data->mutex);
        data->list = std::move(list);
        data->outside = std::move(outside);
    }

    // Without a path list every volume is returned; with one, only volumes that hold at least one
    // of the paths. An empty list is not the same as none and matches nothing.
    static std::vector<Volume> containing(const std::vector<Volume> &list, const std::optional<QStringList> &paths) {
        std::vector<Volume> result;
        for (const Volume &volume : list) {
            // The slash is part of the prefix so that /media/USB2/x does not count as lying on
            // /media/USB. The root itself is matched by the equality.
            if (paths && std::none_of(paths->begin(), paths->end(), [&](const QString &path) {
                    return path == volume.root || path.startsWith(volume.root + QLatin1Char('/'));
                }))
                continue;
            result.push_back(volume);
        }
        // The longest root comes first, so the front element is the innermost mount. With /a and
        // /a/b listed, /a/b/c belongs to /a/b.
        std::stable_sort(result.begin(), result.end(),
                         [](const Volume &a, const Volume &b) { return a.root.size() > b.root.size(); });
        return result;
    }

    // The callbacks hold a shared pointer to the data, not to this object. A later set() is
    // therefore seen by a cleanup object built earlier, which is how tests unplug and remount a
    // drive.
    AudioCDRipCleanup::Volumes volumes() const {
        AudioCDRipCleanup::Volumes volumes;
        auto data = this->data;
        volumes.mounted = [data](std::optional<QStringList> paths) {
            std::lock_guard lock(data->mutex);
            return containing(data->list, paths);
        };
        volumes.uuid = [data](const QString &path) -> std::optional<QString> {
            // The hook is copied under the lock but called after it is released. Were it called
            // inside, the mutex itself would keep two hooks from overlapping, and the test that
            // counts simultaneous operations could never see more than one.
            std::function<void()> onLookup;
            std::optional<QString> result;
            {
                std::lock_guard lock(data->mutex);
                onLookup = data->onLookup;
                const auto found = containing(data->list, QStringList{path});
                // A path on no listed volume gets the outside identity, which may be unset.
                result = found.empty() ? data->outside : std::optional<QString>(found.front().uuid);
            }
            if (onLookup)
                onLookup();
            return result;
        };
        // The descriptor is ignored: the answer is the same for the whole set of volumes.
        volumes.keepsInodes = [data](int) {
            std::lock_guard lock(data->mutex);
            return data->keepsInodes;
        };
        return volumes;
    }
};

// Uses lstat so that a symbolic link counts as present by itself, even when it dangles. A check
// that follows links would report a dangling one as gone.
bool exists(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// True while some other open file description holds the file's exclusive lock.
bool isLocked(const QString &path) {
    // A new open makes a new open file description, and flock conflicts between descriptions even
    // within one process. That is why this works on locks held by the test itself. If the lock is
    // obtained, the descriptor closes on return and gives it back.
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.isValid()) << qPrintable(path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return false;
    // Any other errno would mean that the attempt failed for a reason that says nothing about a
    // holder.
    EXPECT_EQ(errno, EWOULDBLOCK);
    return true;
}

// Fills a staging folder the way a rip leaves it: files, a subfolder, a link to something outside.
QString makeStaging(const QString &destination, const QUuid &id, const QString &outsideTarget = {}) {
    const QString staging = destination + QLatin1Char('/') + AudioCDRipCleanup::stagingName(id);
    // Creates the staging folder and its subfolder in one go.
    EXPECT_TRUE(QDir().mkpath(staging + QStringLiteral("/Disc Image")));
    QFile file(staging + QStringLiteral("/01 Track.flac"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("fLaC");
    file.close();
    QFile image(staging + QStringLiteral("/Disc Image/Disc.flac"));
    EXPECT_TRUE(image.open(QIODevice::WriteOnly));
    image.close();
    // The link sits one level down, so a removal has to meet it while descending and not just at
    // the top.
    if (!outsideTarget.isEmpty()) {
        EXPECT_TRUE(QFile::link(outsideTarget, staging + QStringLiteral("/Disc Image/outside")));
    }
    return staging;
}

// Hidden and System make the listing complete: dangling links and special files would otherwise be
// left out, and a test for an empty folder could pass wrongly. Sorted by name, so results compare
// directly with a list.
QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Set in a child process that is to die, as if killed, the moment it renames anything.
std::atomic<bool> dieOnRename{false};

// Member order matters. The cleanup object is built last, from the folder path and the volumes,
// and is destroyed first, while the temporary folder still exists. The cleanup folder itself is
// not created here, as its creation is part of what registerRip is tested for.
struct Journal {
    TempDir tmp;
    FakeVolumes fake;
    QString cleanupFolder = tmp.file(QStringLiteral("data/Tavro CD Ripper/Cleanup"));
    AudioCDRipCleanup cleanup{cleanupFolder, fake.volumes()};

    QString folder(const QString &name) {
        const QString path = tmp.file(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }
    // Opens the destination and waits for the registration, so the entry is written and locked
    // when this returns.
    AudioCDRipCleanup::Job registerRip(const QString &destination) {
        return syncWait(cleanup.registerRip(AudioCDRipDestination(destination)));
    }
    QString entry(const QUuid &id) const {
        return cleanupFolder + QLatin1Char('/') + Json::uuidString(id) + QStringLiteral(".json");
    }
};

} // namespace

// The code under test is linked in statically, so this program's renameat stands in front of the
// C library's: publishing in move mode renames the staging folder onto its claimed folder with it.
extern "C" int renameat(int fromFolder, const char *from, int toFolder, const char *to) noexcept {
    // SIGKILL cannot be caught, so no destructor or handler runs in the child, and the rename has
    // not happened yet. What stays on disk is what a crash at this point would leave.
    if (dieOnRename)
        ::kill(::getpid(), SIGKILL);
    // Goes straight to the system call; calling renameat by name would come back here. Renames
    // made while the flag is off behave as usual.
    return int(::syscall(SYS_renameat, fromFolder, from, toFolder, to));
}

TEST(AudioCDRipCleanupPending, WritesTheEntryFormAndReadsItBack) {
    AudioCDRipCleanup::Pending pending;
    pending.id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    pending.destination = QStringLiteral("/media/Music Disk/Rips & Albums");
    // This value is 2^62 + 1, more digits than a double can hold. A reader that passed the number
    // through a double would lose the 1 and fail the round trip below.
    pending.inode = (quint64(1) << 62) + 1;
    pending.volumeUUID = QStringLiteral("1C2A-9F3E");
    pending.relativePath = QStringLiteral("Rips & Albums");

    const QJsonObject object = QJsonDocument::fromJson(pending.toJson()).object();
    // The key list is complete and sorted by name, so it also shows that an unset bookmark is left
    // out.
    EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("destination"), QStringLiteral("id"), QStringLiteral("inode"),
                                          QStringLiteral("relativePath"), QStringLiteral("volumeUUID")}));
    EXPECT_EQ(object.value(QStringLiteral("id")).toString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    // The folder is stored as a file URL: the spaces are escaped while the ampersand stays.
    EXPECT_EQ(object.value(QStringLiteral("destination")).toString(),
              QStringLiteral("file:///media/Music%20Disk/Rips%20&%20Albums"));
    EXPECT_EQ(AudioCDRipCleanup::Pending::fromJson(pending.toJson()), pending);

    // Unset optional fields must vanish from the text, not appear as null, and still read back as
    // unset.
    AudioCDRipCleanup::Pending bare = pending;
    bare.volumeUUID.reset();
    bare.relativePath.reset();
    EXPECT_FALSE(QJsonDocument::fromJson(bare.toJson()).object().contains(QStringLiteral("volumeUUID")));
    EXPECT_EQ(AudioCDRipCleanup::Pending::fromJson(bare.toJson()), bare);
}

// Accepted entries all describe the same values in different forms, so one set of checks in the
// loop serves them all.
TEST(AudioCDRipCleanupPending, DecodesOnlyWellFormedEntries) {
    const QByteArray id = "\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";
    const QByteArray destination = "\"destination\":\"file:///media/Music\"";
    struct Case {
        QByteArray json;
        bool decodes;
    };
    // Key order, letter case of the id, unknown keys, null for an optional field and trailing
    // white space are tolerated. A missing or mistyped required field rejects the entry, and so
    // does a malformed optional one: an entry is read whole or not at all. The destination has to
    // be a file URL, so both a web address and a plain path are refused.
    const Case cases[] = {
        {"{" + id + "," + destination + ",\"inode\":42}", true},
        {"{\"inode\":42," + destination + "," + id + ",\"volumeUUID\":null,\"relativePath\":null}", true},
        {"{\"id\":\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"," + destination + ",\"inode\":42}", true},
        {"{" + id + "," + destination + ",\"inode\":42,\"bookmark\":\"AAEC\",\"future\":1}", true},
        {"{" + id + "," + destination + ",\"inode\":42}   \n", true},
        {"{" + id + "," + destination + "}", false},
        {"{" + id + ",\"inode\":42}", false},
        {"{" + destination + ",\"inode\":42}", false},
        {"{" + id + "," + destination + ",\"inode\":-1}", false},
        {"{" + id + "," + destination + ",\"inode\":4.5}", false},
        {"{" + id + "," + destination + ",\"inode\":\"42\"}", false},
        {"{" + id + ",\"destination\":\"https://example.org/Music\",\"inode\":42}", false},
        {"{" + id + ",\"destination\":\"/media/Music\",\"inode\":42}", false},
        {"{\"id\":\"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}\"," + destination + ",\"inode\":42}", false},
        {"{" + id + "," + destination + ",\"inode\":42,\"volumeUUID\":7}", false},
        {"{" + id + "," + destination + ",\"inode\":42,\"bookmark\":\"@@\"}", false},
        {"[" + id + "]", false},
        {"{" + id + "," + destination + ",\"inode\":42", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        const auto pending = AudioCDRipCleanup::Pending::fromJson(c.json);
        EXPECT_EQ(pending.has_value(), c.decodes);
        if (pending) {
            EXPECT_EQ(pending->inode, 42u);
            EXPECT_EQ(pending->destination, QStringLiteral("/media/Music"));
            // Null and absent both come back as an unset optional.
            EXPECT_FALSE(pending->volumeUUID);
        }
    }
}

TEST(AudioCDRipCleanup, RegisterWritesASyncedLockedEntry) {
    Journal j;
    const QString volume = j.folder(QStringLiteral("media/Music Disk"));
    const QString music = j.folder(QStringLiteral("media/Music Disk/Rips/Albums"));
    j.fake.set({{volume, QStringLiteral("1C2A-9F3E")}});

    auto job = j.registerRip(music);
    EXPECT_EQ(job.record, j.entry(job.pending.id));
    EXPECT_EQ(job.pending.destination, music);
    EXPECT_EQ(job.pending.inode, job.destination.inode());
    EXPECT_EQ(job.pending.volumeUUID, QStringLiteral("1C2A-9F3E"));
    // The relative path is what follows the volume root and its slash, so the folder can be found
    // again if the volume is mounted elsewhere.
    EXPECT_EQ(job.pending.relativePath, QStringLiteral("Rips/Albums"));
    EXPECT_FALSE(job.pending.bookmark);
    EXPECT_EQ(job.destination.url(), music);

    QFile file(job.record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The entry can be read although it is locked, since flock is advisory and hinders only those
    // who ask for the lock.
    EXPECT_EQ(AudioCDRipCleanup::Pending::fromJson(file.readAll()), job.pending);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(job.record).constData(), &st), 0);
    // The mask drops the file type and keeps the permission bits: the entry is for its owner
    // alone, and so is the folder with 0700.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(j.cleanupFolder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(isLocked(job.record));
    // Exactly one file, so writing the entry has left no temporary file beside it.
    EXPECT_EQ(entries(j.cleanupFolder), QStringList{QFileInfo(job.record).fileName()});

    // The volume root itself has an empty relative path; outside every volume there is none.
    j.fake.set({{music, QStringLiteral("ROOT-OF-MUSIC")}}, QStringLiteral("SYSTEM"));
    auto atRoot = j.registerRip(music);
    // An empty string and an unset value are different answers here: empty means the volume root
    // itself, and an unset optional would fail this comparison.
    EXPECT_EQ(atRoot.pending.relativePath, QString());
    EXPECT_EQ(atRoot.pending.volumeUUID, QStringLiteral("ROOT-OF-MUSIC"));
    j.fake.set({}, QStringLiteral("SYSTEM"));
    auto outside = j.registerRip(music);
    // The outside identity is known, but with no listed volume there is no root to measure a
    // relative path from.
    EXPECT_FALSE(outside.pending.relativePath);
    EXPECT_EQ(outside.pending.volumeUUID, QStringLiteral("SYSTEM"));
    EXPECT_NE(outside.pending.id, atRoot.pending.id);
}

TEST(AudioCDRipCleanup, RegisterRefusesADestinationThatMovedAndReportsFolderErrors) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    // The destination is taken while the first folder is in place, so it stands for that folder
    // and not just for its path.
    AudioCDRipDestination destination(music);
    // Moving the old folder aside, not deleting it, keeps its inode in use. The new folder at the
    // same path is then certain to have a different one.
    ASSERT_TRUE(QDir().rename(music, j.tmp.file(QStringLiteral("Elsewhere"))));
    ASSERT_TRUE(QDir().mkpath(music));
    try {
        syncWait(j.cleanup.registerRip(destination));
        ADD_FAILURE() << "registered";
    } catch (const UserFacingError &error) {
        EXPECT_EQ(error.message(), disconnected);
    }
    // The destination is checked before the journal is touched, so a refusal does not even create
    // the cleanup folder.
    EXPECT_FALSE(exists(j.cleanupFolder));

    // The journal folder cannot be made where a file stands.
    j.tmp.write(QStringLiteral("blocked"), "x");
    // A path component is a regular file, so creating the folder fails with ENOTDIR, and that
    // errno must reach the caller unchanged.
    AudioCDRipCleanup blocked(j.tmp.file(QStringLiteral("blocked/Cleanup")), j.fake.volumes());
    try {
        syncWait(blocked.registerRip(AudioCDRipDestination(music)));
        ADD_FAILURE() << "registered";
    } catch (const PosixError &error) {
        EXPECT_EQ(error.code(), ENOTDIR);
    }
}

TEST(AudioCDRipCleanup, FinishDeletesTheEntryAndRemovesTheStagingFolderWhenAsked) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    const QString outside = j.folder(QStringLiteral("Outside"));
    j.tmp.write(QStringLiteral("Outside/keep.txt"), "keep");

    // Published: the entry goes, nothing in the destination is looked at.
    auto published = j.registerRip(music);
    // A published rip would have no staging folder left. One is put there to show that finish
    // without removal does not look for it.
    const QString publishedStaging = makeStaging(music, published.pending.id);
    syncWait(j.cleanup.finish(published, false));
    EXPECT_FALSE(exists(published.record));
    // The test's copy of the job sees the lock closed as well, because copies share it through a
    // pointer.
    EXPECT_FALSE(published.lock->isValid());
    EXPECT_TRUE(exists(publishedStaging));

    // Failed: the staging folder goes first, links inside it are removed, not followed.
    auto failed = j.registerRip(music);
    const QString staging = makeStaging(music, failed.pending.id, outside);
    // The entry may go only after the staging folder, or a crash between the two would leave a
    // folder that nobody knows about.
    syncWait(j.cleanup.finish(failed, true));
    EXPECT_FALSE(exists(staging));
    EXPECT_FALSE(exists(failed.record));
    EXPECT_FALSE(failed.lock->isValid());
    EXPECT_EQ(entries(outside), QStringList{QStringLiteral("keep.txt")});

    // Failed before the staging folder existed.
    auto early = j.registerRip(music);
    // A staging folder that was never made counts as removed; otherwise the entry would stay for
    // good.
    syncWait(j.cleanup.finish(early, true));
    EXPECT_FALSE(exists(early.record));
    // Only the folder left on purpose in the first part remains.
    EXPECT_EQ(entries(music), QStringList{AudioCDRipCleanup::stagingName(published.pending.id)});
}

// A rip that dies leaves its entry unlocked (the process's descriptors close); the next recovery
// removes its staging folder and then the entry, while a running rip's entry stays untouched.
TEST(AudioCDRipCleanup, RecoverCleansUpAfterACrashedRipButNotARunningOne) {
    Journal j;
    const QString volume = j.folder(QStringLiteral("media/Music Disk"));
    const QString music = j.folder(QStringLiteral("media/Music Disk/Albums"));
    j.fake.set({{volume, QStringLiteral("1C2A-9F3E")}});

    auto crashed = j.registerRip(music);
    const QString crashedStaging = makeStaging(music, crashed.pending.id);
    auto running = j.registerRip(music);
    const QString runningStaging = makeStaging(music, running.pending.id);
    // Closing the descriptor drops the lock and leaves the entry on disk, which is how it looks
    // after the process has died.
    crashed.lock->reset();

    syncWait(j.cleanup.recover());
    EXPECT_FALSE(exists(crashedStaging));
    EXPECT_FALSE(exists(crashed.record));
    EXPECT_TRUE(exists(runningStaging));
    EXPECT_TRUE(exists(running.record));
    // Recovery has to try the lock to learn that the rip is alive. It must neither take it over
    // nor release it.
    EXPECT_TRUE(isLocked(running.record));

    // The surviving job still ends normally after another recovery has passed over it.
    syncWait(j.cleanup.finish(running, true));
    EXPECT_TRUE(entries(music).isEmpty());
    EXPECT_TRUE(entries(j.cleanupFolder).isEmpty());

    // No journal folder at all: nothing happens, nothing is created.
    AudioCDRipCleanup none(j.tmp.file(QStringLiteral("no/such/Cleanup")), j.fake.volumes());
    syncWait(none.recover());
    EXPECT_FALSE(exists(j.tmp.file(QStringLiteral("no"))));
}

// The lock is between processes too: an entry locked by another process is skipped.
TEST(AudioCDRipCleanup, RecoverSkipsAnEntryLockedByAnotherProcess) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    j.fake.set({}, QStringLiteral("SYSTEM"));
    auto job = j.registerRip(music);
    const QString staging = makeStaging(music, job.pending.id);
    // The test must give up its own lock first, or the child would block forever waiting for it.
    job.lock->reset();

    // One pipe tells the parent that the child has the lock, the other tells the child to exit.
    // Both ends of the wait are therefore explicit and need no sleeping.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // Encoded before the fork because it allocates memory, which the child of a process with
    // several threads must not do.
    const QByteArray record = QFile::encodeName(job.record);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here.
        ::close(ready[0]);
        ::close(release[1]);
        // The child opens the file anew, so the lock belongs to its own description and not to one
        // inherited from the parent.
        const int fd = ::open(record.constData(), O_RDONLY | O_CLOEXEC);
        char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Blocks until the child has tried the lock, so the recovery below cannot run too early. The
    // parent has closed its writing end, so a child that died would give end of file and fail
    // here, not hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');

    syncWait(j.cleanup.recover());
    EXPECT_TRUE(exists(staging));
    EXPECT_TRUE(exists(job.record));

    // The other process ends: its lock ends with it.
    (void)!::write(release[1], "x", 1);
    ::close(release[1]);
    int status = 0;
    // Once the child has been reaped its descriptors are closed, so the second recovery is sure to
    // find the lock free.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    syncWait(j.cleanup.recover());
    EXPECT_FALSE(exists(staging));
    EXPECT_FALSE(exists(job.record));
}

// Where the staging name leads to a file or a symbolic link, nothing is removed or followed, and
// the entry stays for a later recovery.
TEST(AudioCDRipCleanup, RecoverNeverFollowsOrRemovesAnythingButAStagingFolder) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    const QString outside = j.folder(QStringLiteral("Outside"));
    j.tmp.write(QStringLiteral("Outside/keep.txt"), "keep");
    j.fake.set({}, QStringLiteral("SYSTEM"));

    enum Kind { regularFile, linkToFolder, linkToFile, danglingLink };
    // Every kind goes through the same steps: finish must leave the name alone and keep the entry,
    // a recovery must do the same, and the entry goes once the name is free.
    for (Kind kind : {regularFile, linkToFolder, linkToFile, danglingLink}) {
        SCOPED_TRACE(kind);
        auto job = j.registerRip(music);
        // Put together by hand because makeStaging would create a folder, the one kind that may be
        // removed.
        const QString staging = music + QLatin1Char('/') + AudioCDRipCleanup::stagingName(job.pending.id);
        switch (kind) {
        case regularFile:
            j.tmp.write(QStringLiteral("Music/") + AudioCDRipCleanup::stagingName(job.pending.id), "data");
            break;
        case linkToFolder:
            ASSERT_TRUE(QFile::link(outside, staging));
            break;
        case linkToFile:
            ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.txt"), staging));
            break;
        case danglingLink:
            ASSERT_TRUE(QFile::link(j.tmp.file(QStringLiteral("nowhere")), staging));
            break;
        }
        // Finish releases the lock even though it keeps the entry; otherwise the recovery that
        // follows would skip it as a running rip and prove nothing.
        syncWait(j.cleanup.finish(job, true));
        EXPECT_TRUE(exists(job.record));
        syncWait(j.cleanup.recover());
        EXPECT_TRUE(exists(job.record));
        EXPECT_TRUE(exists(staging));
        // Two of the links lead into this folder, so its file would be the first thing lost if a
        // link were followed.
        EXPECT_EQ(entries(outside), QStringList{QStringLiteral("keep.txt")});

        // Once the name is gone, the entry is cleared.
        ASSERT_EQ(::unlink(QFile::encodeName(staging).constData()), 0);
        syncWait(j.cleanup.recover());
        // With nothing at the staging name there is no work left, so the entry has served its
        // purpose and is deleted.
        EXPECT_FALSE(exists(job.record));
    }
}

// Publishing where names cannot be taken exclusively: the album's name is claimed with an empty
// folder, then the staging folder is renamed onto it. A rip killed between the two leaves the
// claimed folder, which the journal knows, so recovery removes it while it is still empty.
TEST(AudioCDRipCleanup, ARipKilledBetweenClaimingAndRenamingLeavesNothingBehind) {
    struct Case {
        const char *name;
        bool filledMeanwhile; // something was put into the claimed folder before the recovery
    };
    for (const Case c : {Case{"still empty", false}, Case{"filled meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        Journal j;
        const QString music = j.folder(QStringLiteral("Music"));
        j.fake.set({}, QStringLiteral("SYSTEM"));
        j.tmp.write(QStringLiteral("Music/Album/old.flac"), "old"); // someone's album: never claimed
        auto job = j.registerRip(music);
        const QString staging = makeStaging(music, job.pending.id);
        // Only the album title is set. It gives the name "Album", which is taken, so publishing
        // moves on to "Album (2)".
        AudioCDRip rip;
        rip.album = QStringLiteral("Album");
        const QString claimed = music + QStringLiteral("/Album (2)");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The fork gave the child its own copy of memory, so the flag is off in the parent and
            // its renames go through.
            dieOnRename = true;
            try {
                // The fourth argument selects claiming by an empty folder. The callback is handed
                // the name to claim and writes it beside the entry, so the claim is on disk by the
                // time the rename is tried.
                rip.publish(AudioCDRipCleanup::stagingName(job.pending.id), job.destination, CancellationToken(), true,
                            [job](const QString &name) { AudioCDRipCleanup::recordClaim(job, name); });
            } catch (...) {
            }
            ::_exit(3); // never reached when the rename kills it
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit code 3 would mean that publishing returned or threw without reaching the rename, so
        // only death by the signal proves that the intended moment was hit.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The child inherited the same open file description, so its death alone does not end the
        // lock: the parent's descriptor keeps it alive until it is closed here.
        job.lock->reset(); // the rest of the dead process

        // This is the state between the two steps: the claim is noted, its folder exists and is
        // empty, and the staging folder still has its own name.
        EXPECT_EQ(AudioCDRipCleanup::claims(job.record), QStringList{QStringLiteral("Album (2)")});
        EXPECT_TRUE(entries(claimed).isEmpty());
        EXPECT_TRUE(exists(claimed));
        EXPECT_TRUE(exists(staging));
        if (c.filledMeanwhile)
            j.tmp.write(QStringLiteral("Music/Album (2)/new.flac"), "new");

        // Recovery removes a claimed folder only while it is empty. With a file in it, it may be
        // somebody's album by now, so it stays, but the staging folder and the entry go in both
        // cases.
        syncWait(j.cleanup.recover());
        EXPECT_FALSE(exists(staging));
        EXPECT_FALSE(exists(job.record));
        EXPECT_TRUE(entries(j.cleanupFolder).isEmpty());
        // The first album was in the way but never claimed, so it must come through untouched.
        EXPECT_EQ(entries(music + QStringLiteral("/Album")), QStringList{QStringLiteral("old.flac")});
        if (c.filledMeanwhile)
            EXPECT_EQ(entries(claimed), QStringList{QStringLiteral("new.flac")});
        else
            EXPECT_FALSE(exists(claimed));
        // The next rip of the album is not pushed to "(3)": the name is free again.
        EXPECT_EQ(entries(music), c.filledMeanwhile ? (QStringList{QStringLiteral("Album"), QStringLiteral("Album (2)")})
                                                    : QStringList{QStringLiteral("Album")});
    }
}

// Claims are given up by a failed rip's finish as by a recovery; a published rip's finish drops
// its claims with the entry and leaves the album alone; a claims line that does not read, or a
// name that is no single component, is passed over.
TEST(AudioCDRipCleanup, FinishGivesUpClaimsOnlyOfARipThatFailed) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    const QString outside = j.folder(QStringLiteral("Outside"));
    j.fake.set({}, QStringLiteral("SYSTEM"));

    auto failed = j.registerRip(music);
    const QString staging = makeStaging(music, failed.pending.id);
    AudioCDRipCleanup::recordClaim(failed, QStringLiteral("Album"));
    // Joined to the destination, this name would lead to the Outside folder next to it. That
    // folder is empty here, so removing it would succeed if the name were used.
    AudioCDRipCleanup::recordClaim(failed, QStringLiteral("../Outside"));
    AudioCDRipCleanup::recordClaim(failed, QStringLiteral("Album (2)"));
    // Cutting the five characters of ".json" gives the stem that the claims file shares with its
    // entry.
    QFile claims(failed.record.chopped(5) + QStringLiteral(".claims"));
    ASSERT_TRUE(claims.open(QIODevice::Append));
    claims.write("[\"Album (3"); // cut short
    claims.close();
    // The unreadable last line is dropped, while the name with a slash is still listed. Reading
    // does not judge names; they are turned down when the claims are given up.
    EXPECT_EQ(AudioCDRipCleanup::claims(failed.record),
              (QStringList{QStringLiteral("Album"), QStringLiteral("../Outside"), QStringLiteral("Album (2)")}));
    ASSERT_TRUE(QDir(music).mkdir(QStringLiteral("Album")));
    // Named like the text of the broken line, so a reader that made do with the fragment would
    // remove this folder and be found out.
    ASSERT_TRUE(QDir(music).mkdir(QStringLiteral("Album (3")));
    // A claim is an empty folder, so a regular file under the claimed name is not ours to delete.
    j.tmp.write(QStringLiteral("Music/Album (2)"), "a file of that name");
    syncWait(j.cleanup.finish(failed, true));
    EXPECT_FALSE(exists(staging));
    EXPECT_FALSE(exists(failed.record));
    EXPECT_TRUE(entries(j.cleanupFolder).isEmpty());
    EXPECT_TRUE(exists(outside));
    // Only the empty folder "Album" was given up. The file and the folder from the broken line
    // remain.
    EXPECT_EQ(entries(music), (QStringList{QStringLiteral("Album (2)"), QStringLiteral("Album (3")}));

    auto published = j.registerRip(music);
    // For a published rip this folder would be the finished album. It is empty here, so a finish
    // that gave up claims by mistake would remove it and fail the last check.
    AudioCDRipCleanup::recordClaim(published, QStringLiteral("Album (4)"));
    ASSERT_TRUE(QDir(music).mkdir(QStringLiteral("Album (4)")));
    syncWait(j.cleanup.finish(published, false));
    EXPECT_TRUE(entries(j.cleanupFolder).isEmpty());
    EXPECT_TRUE(exists(music + QStringLiteral("/Album (4)")));
}

TEST(AudioCDRipCleanup, RecoverLeavesEntriesItCannotTrustUntouched) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    j.fake.set({}, QStringLiteral("SYSTEM"));
    // Registered only to obtain the bytes of an entry that really fits this folder; the file is
    // then deleted and written again under various names.
    auto job = j.registerRip(music);
    job.lock->reset();
    QFile file(job.record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray valid = file.readAll();
    file.close();
    ASSERT_TRUE(QFile::remove(job.record));

    // Each case is an entry file whose staging folder exists; only the last two may be cleared.
    struct Case {
        QString name;
        QByteArray bytes;
        bool cleared;
    };
    const QUuid id = job.pending.id;
    const QString idText = Json::uuidString(id);
    // A well-formed entry whose id is not the one in its file name.
    AudioCDRipCleanup::Pending other = job.pending;
    other.id = QUuid::createUuid();
    // Well formed too, but with a field of 70000 characters. The valid entry padded with 100000
    // spaces is longer still and yet is cleared, so it is not the bare file size that counts.
    AudioCDRipCleanup::Pending huge = job.pending;
    huge.relativePath = QString(70000, QLatin1Char('x'));
    // The name must be an id followed by a lower-case ".json", though the id itself may be in
    // either case. The contents must read as an entry with that same id.
    const std::vector<Case> cases = {
        {idText + QStringLiteral(".JSON"), valid, false},
        {idText, valid, false},
        {idText + QStringLiteral(".json.bak"), valid, false},
        {QStringLiteral("not-a-uuid.json"), valid, false},
        {idText + QStringLiteral(".json"), other.toJson(), false},
        {idText + QStringLiteral(".json"), huge.toJson(), false},
        {idText + QStringLiteral(".json"), QByteArray(), false},
        {idText + QStringLiteral(".json"), "{\"id\":", false},
        {idText + QStringLiteral(".json"), valid + QByteArray(100000, ' '), true},
        {idText.toLower() + QStringLiteral(".json"), valid, true},
    };
    for (const Case &c : cases) {
        // Several rows share a file name, so the size is added to tell them apart in a failure.
        SCOPED_TRACE(c.name.toStdString() + " " + std::to_string(c.bytes.size()));
        const QString staging = makeStaging(music, id);
        // The entry is written directly, without a lock, so a refusal in the loop can only come
        // from its name or contents.
        const QString path = j.tmp.write(QStringLiteral("data/Tavro CD Ripper/Cleanup/") + c.name, c.bytes);
        syncWait(j.cleanup.recover());
        EXPECT_EQ(exists(path), !c.cleared);
        EXPECT_EQ(exists(staging), !c.cleared);
        // All rows use one id and so one staging folder; both are removed so that the next row
        // starts fresh.
        QFile::remove(path);
        QDir(staging).removeRecursively();
    }

    // An entry reached through a symbolic link, or a folder with an entry's name, is skipped.
    const QString elsewhere = j.tmp.write(QStringLiteral("elsewhere.json"), valid);
    const QString staging = makeStaging(music, id);
    // The link leads to a valid entry and the staging folder exists, so following the link would
    // clear it. That it survives shows that the link was not opened as an entry.
    ASSERT_TRUE(QFile::link(elsewhere, j.entry(id)));
    syncWait(j.cleanup.recover());
    EXPECT_TRUE(exists(staging));
    ASSERT_TRUE(QFile::remove(j.entry(id)));
    // A folder by that name cannot be read as an entry, and must not be deleted as a useless one
    // either.
    ASSERT_TRUE(QDir().mkpath(j.entry(id)));
    syncWait(j.cleanup.recover());
    EXPECT_TRUE(exists(staging));
    EXPECT_TRUE(exists(j.entry(id)));
}

// The candidate folders: the volume found again by identity plus the relative path, then the
// recorded path, each only when it is a folder with the recorded inode on the recorded volume.
TEST(AudioCDRipCleanup, RecoverFindsTheDestinationAgainOnlyOnItsOwnVolume) {
    Journal j;
    const QString mount = j.folder(QStringLiteral("media/USB"));
    const QString music = j.folder(QStringLiteral("media/USB/Rips"));
    j.fake.set({{mount, QStringLiteral("1C2A-9F3E")}});
    auto job = j.registerRip(music);
    const QString staging = makeStaging(music, job.pending.id);
    syncWait(j.cleanup.finish(job, true)); // removed at once while connected
    EXPECT_FALSE(exists(staging));

    // A second registration, because the first job is over. This one goes through being unplugged
    // and remounted.
    job = j.registerRip(music);
    makeStaging(music, job.pending.id);
    const QString stagingName = AudioCDRipCleanup::stagingName(job.pending.id);

    // Unplugged: the folder is gone from its path and the volume is not listed.
    const QString unplugged = j.tmp.file(QStringLiteral("unplugged"));
    // Renaming the mount folder takes the path away but keeps the inodes below it, just as a disk
    // keeps them while unplugged.
    ASSERT_TRUE(QDir().rename(mount, unplugged));
    j.fake.set({});
    // Finish cannot reach the staging folder, so it keeps the entry but lets go of the lock. That
    // is what allows a later recovery to pick it up.
    syncWait(j.cleanup.finish(job, true));
    EXPECT_TRUE(exists(job.record));
    EXPECT_FALSE(isLocked(job.record));
    syncWait(j.cleanup.recover());
    EXPECT_TRUE(exists(job.record));

    // Back under the old path but reported as another volume: not ours.
    ASSERT_TRUE(QDir().rename(unplugged, mount));
    // Path and inode both fit again and only the identity differs, so this alone must hold the
    // recovery back.
    j.fake.set({{mount, QStringLiteral("OTHER-VOLUME")}});
    syncWait(j.cleanup.recover());
    EXPECT_TRUE(exists(job.record));
    EXPECT_TRUE(exists(music + QLatin1Char('/') + stagingName));

    // Mounted again under another path: found by identity and relative path.
    const QString remounted = j.tmp.file(QStringLiteral("run/media/user/USB"));
    // Only the parent is created, because the rename below supplies the last component itself.
    ASSERT_TRUE(QDir().mkpath(j.tmp.file(QStringLiteral("run/media/user"))));
    ASSERT_TRUE(QDir().rename(mount, remounted));
    j.fake.set({{remounted, QStringLiteral("1C2A-9F3E")}});
    // The recorded path no longer exists. The volume is found by its identity, "Rips" is appended
    // to its new root, and the inode confirms the folder.
    syncWait(j.cleanup.recover());
    EXPECT_FALSE(exists(job.record));
    EXPECT_FALSE(exists(remounted + QStringLiteral("/Rips/") + stagingName));
    // The destination belongs to the user, so only the staging folder inside it is removed.
    EXPECT_TRUE(exists(remounted + QStringLiteral("/Rips")));
}

TEST(AudioCDRipCleanup, TheRecordedPathServesOnlyWithAVolumeIdentity) {
    struct Case {
        // The same identity is in force at registration and at recovery, so when it is unset, two
        // unknowns meet. They must not be taken for a match.
        std::optional<QString> identity;
        bool sameFolder;
        bool cleared;
    };
    const Case cases[] = {
        {QStringLiteral("SYSTEM"), true, true},
        {std::nullopt, true, false},                // no identity: the recorded path alone is not trusted
        {QStringLiteral("SYSTEM"), false, false},   // another folder (other inode) at the same path
    };
    for (const Case &c : cases) {
        Journal j;
        const QString music = j.folder(QStringLiteral("Music"));
        j.fake.set({}, c.identity);
        auto job = j.registerRip(music);
        job.lock->reset();
        // The old folder is moved, not deleted, so that its inode stays taken and the new folder
        // cannot get it by chance.
        if (!c.sameFolder) {
            ASSERT_TRUE(QDir().rename(music, j.tmp.file(QStringLiteral("Old"))));
            ASSERT_TRUE(QDir().mkpath(music));
        }
        // Made in whatever folder now stands at the path. In the last case its name is right but
        // its parent is not the registered folder, so it must survive.
        const QString staging = makeStaging(music, job.pending.id);
        syncWait(j.cleanup.recover());
        EXPECT_EQ(exists(staging), !c.cleared);
        EXPECT_EQ(exists(job.record), !c.cleared);
    }
}

// FAT and exFAT number inodes afresh on every load: there the volume identity and the path decide.
TEST(AudioCDRipCleanup, OnFileSystemsWithMadeUpInodesTheInodeIsNotCompared) {
    // The set-up is the same both times and only this flag differs, so the outcome depends on
    // whether the inode is compared.
    for (bool keepsInodes : {true, false}) {
        Journal j;
        const QString mount = j.folder(QStringLiteral("media/CARD"));
        const QString music = j.folder(QStringLiteral("media/CARD/Music"));
        j.fake.set({{mount, QStringLiteral("4A1B-0C2D")}});
        j.fake.data->keepsInodes = keepsInodes;
        auto job = j.registerRip(music);
        job.lock->reset();
        // Remounted: the same folder, under a new inode number.
        ASSERT_TRUE(QDir().rename(music, j.tmp.file(QStringLiteral("old"))));
        ASSERT_TRUE(QDir().mkpath(music));
        const QString staging = makeStaging(music, job.pending.id);
        syncWait(j.cleanup.recover());
        // With lasting inodes the new number means a different folder and everything stays. With
        // made-up ones the number is ignored, identity and path agree, and both the folder and the
        // entry go.
        EXPECT_EQ(exists(staging), keepsInodes);
        EXPECT_EQ(exists(job.record), keepsInodes);
    }
}

TEST(AudioCDRipCleanup, RemovesADeepStagingFolderWhole) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    j.fake.set({}, QStringLiteral("SYSTEM"));
    auto job = j.registerRip(music);
    const QString staging = makeStaging(music, job.pending.id);
    QString deep = staging;
    for (int i = 0; i < 20; ++i) {
        deep += QStringLiteral("/level");
        // The write helper takes names relative to the temporary folder, so its path and the slash
        // after it are cut off. Each level gets a file, so none of the twenty can be removed
        // without being emptied first.
        j.tmp.write(deep.mid(j.tmp.path().size() + 1) + QStringLiteral("/file"), "x");
    }
    // Followed by mistake, this link would lead the removal into the root of the whole system. It
    // has to be unlinked as a name.
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), deep + QStringLiteral("/root")));
    // Opening a pipe for reading can block until a writer appears, so it has to be removed without
    // being opened.
    ASSERT_EQ(::mkfifo(QFile::encodeName(staging + QStringLiteral("/pipe")).constData(), 0600), 0);
    EXPECT_TRUE(syncWait(j.cleanup.removeStaging(job.pending, music)));
    EXPECT_FALSE(exists(staging));
    // With the folder gone and none named, the answer is still true: nothing left to remove counts
    // as done.
    EXPECT_TRUE(syncWait(j.cleanup.removeStaging(job.pending, std::nullopt)));
}

// One operation at a time, in call order, with the file work off the calling thread.
TEST(AudioCDRipCleanup, OperationsRunOneAtATimeInCallOrderOffTheGuiThread) {
    Journal j;
    const QString music = j.folder(QStringLiteral("Music"));
    j.fake.set({}, QStringLiteral("SYSTEM"));
    // Registered before the hook is set, so this lookup, made while the test waits, is not part of
    // the count.
    auto held = j.registerRip(music);

    // Counts the lookups in progress. Its highest value goes to the variable below and would
    // exceed 1 if two operations overlapped.
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    j.fake.data->onLookup = [&] {
        if (std::this_thread::get_id() == caller)
            onCaller = true;
        most = std::max(most.load(), ++active);
        // Holds each lookup open long enough for an overlapping operation to run into it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --active;
    };

    std::vector<int> order;
    // The list and the number are passed as parameters because a coroutine copies those into its
    // frame. Captures would stay in the lambda object and be reached through it after each
    // suspension.
    auto step = [](Task<void> task, std::vector<int> *order, int n) -> Task<void> {
        co_await std::move(task);
        order->push_back(n);
    };
    // As above for a registration, and then drops the lock so that the following recovery finds an
    // entry that looks crashed.
    auto registered = [](Task<AudioCDRipCleanup::Job> task, std::vector<int> *order, int n) -> Task<void> {
        auto job = co_await std::move(task);
        order->push_back(n);
        job.lock->reset();
    };
    // All five operations are called before any is waited for, so they stand in line together.
    // Only the call order can bring about the expected sequence.
    auto a = step(j.cleanup.finish(held, true), &order, 1);
    auto b = registered(j.cleanup.registerRip(AudioCDRipDestination(music)), &order, 2);
    auto c = step(j.cleanup.recover(), &order, 3);
    auto d = registered(j.cleanup.registerRip(AudioCDRipDestination(music)), &order, 4);
    auto e = step(j.cleanup.recover(), &order, 5);
    // Waits for the last call first. The earlier ones must have finished by themselves by then,
    // since three of them are never waited for here.
    syncWait(std::move(e));
    syncWait(std::move(d));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(most.load(), 1);
    // The lookups are part of the file work, and that must not take place on the thread that made
    // the calls.
    EXPECT_FALSE(onCaller.load());
    // The second recovery found the two dropped registrations and cleared them.
    EXPECT_TRUE(entries(j.cleanupFolder).isEmpty());
}

// The whole road on a real folder with the system's own volume identities (whatever file system
// holds the temporary folder: ext4, btrfs, xfs, tmpfs...).
TEST(AudioCDRipCleanupOnThisSystem, RecoverRemovesWhatACrashedRipLeftAndNothingElse) {
    TempDir tmp;
    const QString music = tmp.file(QStringLiteral("Music"));
    const QString outside = tmp.file(QStringLiteral("Outside"));
    ASSERT_TRUE(QDir().mkpath(music));
    ASSERT_TRUE(QDir().mkpath(outside));
    tmp.write(QStringLiteral("Outside/keep.txt"), "keep");
    // Without a volumes argument the cleanup object asks the system itself for mounts and
    // identities.
    AudioCDRipCleanup cleanup(tmp.file(QStringLiteral("data/Cleanup")));
    auto start = [&] { return syncWait(cleanup.registerRip(AudioCDRipDestination(music))); };

    auto crashed = start();
    // The rest depends on this: without an identity the recorded path is not used and the crashed
    // rip could not be cleared.
    ASSERT_TRUE(crashed.pending.volumeUUID);
    EXPECT_EQ(crashed.pending.volumeUUID, AudioCDRipCleanup::volumeUUID(music));
    // The link inside the folder points outside, so the removal is checked for following links on
    // this file system too.
    const QString crashedStaging = makeStaging(music, crashed.pending.id, outside);
    auto running = start();
    const QString runningStaging = makeStaging(music, running.pending.id);
    auto linked = start();
    const QString link = music + QLatin1Char('/') + AudioCDRipCleanup::stagingName(linked.pending.id);
    // A link and, further down, a regular file stand where a staging folder is expected. Neither
    // may be touched, and their entries stay.
    ASSERT_TRUE(QFile::link(outside, link));
    auto file = start();
    const QString regular = tmp.write(QStringLiteral("Music/") + AudioCDRipCleanup::stagingName(file.pending.id), "x");
    // The process dies: its descriptors, and with them the locks, are gone.
    for (auto *job : {&crashed, &linked, &file})
        job->lock->reset();

    // One pass meets all four entries, so it must go on past those it cannot clear and past the
    // locked one.
    syncWait(cleanup.recover());
    EXPECT_FALSE(exists(crashedStaging));
    EXPECT_FALSE(exists(crashed.record));
    EXPECT_TRUE(exists(runningStaging));
    EXPECT_TRUE(exists(running.record));
    EXPECT_TRUE(exists(link));
    EXPECT_TRUE(exists(linked.record));
    EXPECT_TRUE(exists(regular));
    EXPECT_TRUE(exists(file.record));
    EXPECT_EQ(entries(outside), QStringList{QStringLiteral("keep.txt")});

    // The running rip kept its lock throughout and can still clear up after itself.
    syncWait(cleanup.finish(running, true));
    EXPECT_FALSE(exists(runningStaging));
    EXPECT_FALSE(exists(running.record));
}
