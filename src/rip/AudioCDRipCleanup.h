#pragma once
// The clean-up journal. Every running rip owns one locked JSON entry "<UUID>.json" in the journal
// folder ("Cleanup" in the data folder) from before its staging folder ".Tavro-CD-Rip-<UUID>" is
// created until the rip ends. An entry that outlives its rip (crash, power loss, an unplugged
// drive) is found by recover(), which finds the destination folder again and removes the staging
// folder, then the entry.
//
// The journal behaves as one actor: its operations are coroutines for the GUI thread that run one
// at a time, in call order (a later call waits until the earlier ones have ended); all their file
// work runs on a worker thread. Copies of an AudioCDRipCleanup are the same journal.
//
// Between processes, and between a running rip and a recovery, the entry's flock decides: register
// holds an exclusive lock until finish (or the end of the process); recovery only takes entries
// whose lock it gets at once.
//
// Where the destination cannot rename exclusively, publishing claims the album's name with an
// empty folder before it renames the staging folder onto it. Each claimed name is first added to
// the entry's claims file "<UUID>.claims" beside it, so that a rip that dies between the two steps
// leaves nothing behind: recovery removes a claimed folder that is still empty, and never one
// that holds anything (the published album, or whatever someone put there since).
#include "common/Async.h"
#include "common/SafeFile.h"
#include "rip/AudioCDRipDestination.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavro {

class AudioCDRipCleanup {
public:
    // The content of one journal entry.
    struct Pending {
        QUuid id;               // the rip; names the staging folder and the entry file
        QString destination;    // the destination folder (canonical path) at the time of the rip
        quint64 inode = 0;      // its inode number
        std::optional<QString> volumeUUID;   // identity of the volume that holds it
        std::optional<QString> relativePath; // its path below that volume's root, no "/" at either end
        std::optional<QByteArray> bookmark;  // never made on Linux; kept when read

        // The entry's JSON object: "id", "destination" (file URL), "inode", and the optional
        // members only when present.
        QByteArray toJson() const;
        // Reads an entry; nullopt unless it is a JSON object with the three required members of
        // the right types (a missing member or null reads as absent).
        static std::optional<Pending> fromJson(const QByteArray &bytes);

        bool operator==(const Pending &) const = default;
    };

    // Handed to the rip for the rest of its life.
    struct Job {
        Pending pending;
        QString record;                        // the entry's file
        std::shared_ptr<FileDescriptor> lock;  // holds the entry's exclusive lock until finish
        AudioCDRipDestination destination;
    };

    // A mounted volume as the journal sees it: its root folder and its identity.
    struct Volume {
        QString root;
        QString uuid;
    };

    // How the journal learns about volumes; system() asks MusicVolume and the mount table. Tests
    // inject their own.
    struct Volumes {
        // Mounted volumes with a UUID, other than "/", containing one of the paths (all of them when
        // none are given), most specific first.
        std::function<std::vector<Volume>(std::optional<QStringList>)> mounted;
        // The identity of the volume that holds a path (the root file system included), or none.
        std::function<std::optional<QString>(const QString &)> uuid;
        // Whether the file system of an open folder keeps its inode numbers across mounts. FAT and
        // exFAT make them up whenever an inode is loaded, so there the recorded inode number cannot
        // identify the destination folder again; the volume identity and the path do.
        std::function<bool(int folderFd)> keepsInodes = &AudioCDRipCleanup::keepsInodeNumbers;

        static Volumes system();
    };

    // "Cleanup" in the application's data folder.
    static QString defaultDirectory();

    explicit AudioCDRipCleanup(QString directory = defaultDirectory(), Volumes volumes = Volumes::system());

    const QString &directory() const;

    // Writes, syncs and locks a new entry for a rip to `destination`. Throws the UserFacingError
    // "The destination drive disconnected. …" when the destination no longer answers to its handle
    // (nothing is written), or the PosixError of creating the folder or the entry, or of writing or
    // syncing it (a half-written entry is deleted first).
    // ("register" is a C++ keyword.)
    Task<Job> registerRip(AudioCDRipDestination destination);

    // Ends a rip. With needsCleanup the staging folder and the claimed folders still empty are
    // removed first and the entry is deleted only once none is left; without it the entry is
    // deleted at once. The claims file goes with the entry. The lock is always released. Never
    // fails: whatever is left is retried by recover().
    Task<void> finish(Job job, bool needsCleanup);

    // Cleans up after every unlocked entry: its staging folder and the claimed folders still empty,
    // then its claims file and the entry. Never fails.
    Task<void> recover();

    // Finds the destination folder of `pending` (the connected folder when given, then the volume
    // found by UUID with the relative path, then the recorded path) and removes its staging folder.
    // True when no staging folder of that rip is left. Never fails.
    Task<bool> removeStaging(Pending pending, std::optional<QString> connected);

    // Adds `name` (one component, in the job's destination folder) to the job's claims file and
    // syncs it to disk before returning. Blocking; called by publishing on its worker thread,
    // outside the journal's turns: only the rip that holds the entry's lock writes its claims.
    // Throws PosixError.
    static void recordClaim(const Job &job, const QString &name);
    // The names in the claims file of the entry `record`; none when there is no file. A line
    // that does not read (a write cut short) is skipped.
    static QStringList claims(const QString &record);

    // The volume identity of the volume that holds `path`, asked afresh, or none.
    static std::optional<QString> volumeUUID(const QString &path);

    // False for the file systems that number inodes afresh whenever one is loaded (FAT, exFAT).
    static bool keepsInodeNumbers(int folderFd);

    // The staging folder's name for a rip: ".Tavro-CD-Rip-" + UUID in canonical upper-case text.
    static QString stagingName(const QUuid &id);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tavro
