#define FUSE_USE_VERSION 31

#include "cddafs/CDDAFileSystem.h"

#include "cddafs/CDDAVolume.h"
#include "platform/CDDAProgram.h"
#include "platform/CDSameDisc.h"
#include "platform/CDTransport.h"
#include "platform/MountTable.h"
#include "platform/OpticalDrive.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tavro::CDDAFileSystem {

namespace {

constexpr fuse_ino_t rootInode = FUSE_ROOT_ID; // 1
constexpr fuse_ino_t tableOfContentsInode = 2;
constexpr fuse_ino_t firstTrackInode = 3;
// The folder never changes while it is mounted.
constexpr double attributeTimeout = 3600;

struct Served {
    CDDAVolume volume;
    std::vector<std::string> names; // UTF-8 file names, in the order of volume.files()
    std::shared_ptr<CDTransport> transport;
    CDSameDisc::Held disc;          // the mounted disc: its identity and table of contents
    std::atomic<bool> stale{false}; // another disc is in: the files are no longer served
    std::mutex drive; // one command at a time reaches the drive
    // Raised, under `drive`, whenever a look at the drive found the mounted medium missing.
    std::atomic<std::uint64_t> absences{0};
    std::string mountPoint;
    std::optional<int> mountID; // our mount in the mount table, once mounted
    timespec time{};
    uid_t uid = 0;
    gid_t gid = 0;
};

Served &served(fuse_req_t req) { return *static_cast<Served *>(fuse_req_userdata(req)); }

const CDDAVolume::File *trackOf(const Served &s, fuse_ino_t ino) {
    if (ino < firstTrackInode || ino - firstTrackInode >= s.volume.files().size())
        return nullptr;
    return &s.volume.files()[ino - firstTrackInode];
}

bool attributes(const Served &s, fuse_ino_t ino, struct stat &st) {
    st = {};
    st.st_ino = ino;
    st.st_uid = s.uid;
    st.st_gid = s.gid;
    st.st_atim = st.st_mtim = st.st_ctim = s.time;
    st.st_blksize = CDSector::audioBytes;
    if (ino == rootInode) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
        return true;
    }
    qint64 size = 0;
    if (ino == tableOfContentsInode)
        size = s.volume.tableOfContents().size();
    else if (const auto *file = trackOf(s, ino))
        size = file->size();
    else
        return false;
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = size;
    st.st_blocks = (size + 511) / 512;
    return true;
}

// 0 while the drive still holds the mounted disc, EIO when a sign of change could not be settled
// yet (asked again next time), else ENODEV; called with `drive` held. Asking may wait for a drive
// that is becoming ready, up to its ready wait; a "no" is counted, so that the reads that queued
// for the drive meanwhile take it as their answer rather than each waiting again.
int mountedDisc(Served &s) {
    if (!s.stale) {
        // The identity the kernel noticed costs no command: a status check would take a swap's
        // or a reset's unit attention for itself, and the kernel would raise the identity only at
        // its next media poll. A raised one (a reset it saw leaves the same disc in) has the disc
        // looked at.
        const auto medium = s.transport->noticedMediumID();
        const int error = !medium                                       ? ENODEV
                          : *medium == s.disc.medium && !s.disc.inDoubt ? 0
                                                                        : CDSameDisc::verify(*s.transport, s.disc);
        if (error == 0 || error == EIO)
            return error;
    }
    ++s.absences;
    return ENODEV;
}

// Reads sectors for a track file, refusing to serve another medium than the mounted one.
int readSectors(Served &s, qint64 first, qint64 count, std::byte *out) {
    const std::uint64_t absences = s.absences;
    std::lock_guard lock(s.drive);
    if (s.absences != absences)
        return ENODEV;
    if (const int error = mountedDisc(s))
        return error;
    const std::size_t length = std::size_t(count) * CDSector::audioBytes;
    std::size_t transferred = 0;
    // The drive says the medium may have changed (a unit attention) or is gone: the same disc is
    // read again, another one is never served under the old files. The kernel notices a swap only
    // when it next polls the drive, so the medium identity alone can lag behind what the drive said.
    const int error = CDSameDisc::runRead(*s.transport, s.disc, {out, length}, CDReadArea::audio, [&] {
        return s.transport->read(std::uint32_t(first), std::uint32_t(count), CDReadArea::audio, {out, length},
                                 transferred);
    });
    if (error == ENODEV) {
        s.stale = true;
        ++s.absences;
    }
    // A failed read may mean a drive that stopped being ready or lost its disc: the status check
    // waits for it, and a "no" is counted for the reads queued meanwhile.
    if (error && error != ENODEV && error != ENXIO && !s.transport->mediumID()) {
        ++s.absences;
        return ENODEV;
    }
    if (error)
        return error;
    if (transferred != length)
        return EIO;
    return mountedDisc(s);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Served &s = served(req);
    if (parent != rootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fuse_ino_t ino = 0;
    if (std::strcmp(name, CDDAVolume::tableOfContentsName) == 0) {
        ino = tableOfContentsInode;
    } else {
        for (std::size_t i = 0; i < s.names.size(); ++i)
            if (s.names[i] == name)
                ino = firstTrackInode + i;
    }
    if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr_timeout = entry.entry_timeout = attributeTimeout;
    attributes(s, ino, entry.attr);
    fuse_reply_entry(req, &entry);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    if (!attributes(served(req), ino, st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, attributeTimeout);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != rootInode) {
        fuse_reply_err(req, ino == tableOfContentsInode || trackOf(served(req), ino) ? ENOTDIR : ENOENT);
        return;
    }
    fuse_reply_open(req, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    Served &s = served(req);
    if (ino != rootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct Entry {
        const char *name;
        fuse_ino_t ino;
    };
    std::vector<Entry> entries = {{".", rootInode}, {"..", rootInode}, {CDDAVolume::tableOfContentsName, tableOfContentsInode}};
    for (std::size_t i = 0; i < s.names.size(); ++i)
        entries.push_back({s.names[i].c_str(), firstTrackInode + i});
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = std::size_t(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].ino == rootInode ? S_IFDIR : S_IFREG;
        const std::size_t needed =
            fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name, &st, off_t(i + 1));
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Served &s = served(req);
    if (ino == rootInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const bool track = trackOf(s, ino) != nullptr;
    if (!track && ino != tableOfContentsInode) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Track files come from the drive on every read: no page cache in between.
    fi->direct_io = track ? 1 : 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    Served &s = served(req);
    if (ino == tableOfContentsInode) {
        const QByteArray &bytes = s.volume.tableOfContents();
        if (offset >= bytes.size()) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        fuse_reply_buf(req, bytes.constData() + offset, std::min<std::size_t>(size, std::size_t(bytes.size() - offset)));
        return;
    }
    const auto *file = trackOf(s, ino);
    if (!file) {
        fuse_reply_err(req, ino == rootInode ? EISDIR : ENOENT);
        return;
    }
    std::vector<char> buffer(size);
    const qint64 got = CDDAVolume::read(*file, offset, qint64(size), buffer.data(),
                                        [&s](qint64 first, qint64 count, std::byte *out) {
                                            return readSectors(s, first, count, out);
                                        });
    if (got < 0)
        fuse_reply_err(req, int(-got));
    else
        fuse_reply_buf(req, buffer.data(), std::size_t(got));
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    const Served &s = served(req);
    struct statvfs st {};
    qint64 total = s.volume.tableOfContents().size();
    for (const auto &file : s.volume.files())
        total += file.size();
    st.f_bsize = st.f_frsize = CDSector::audioBytes;
    st.f_blocks = fsblkcnt_t((total + CDSector::audioBytes - 1) / CDSector::audioBytes);
    st.f_files = fsfilcnt_t(1 + 1 + s.volume.files().size());
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// Lazily detaches the mount; the session ends once nothing on it is open any more.
bool detach(const std::string &mountPoint) {
    if (::geteuid() == 0 && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0)
        return true;
    const char *argv[] = {"fusermount3", "-u", "-q", "-z", "--", mountPoint.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The topmost audio-CD mount of `device` at the folder: ours, read right after mounting (reading
// the table never calls into this file system).
std::optional<int> newestMountAt(const std::string &mountPoint, const QString &device) {
    std::optional<int> found;
    for (const platform::Mount &mount : platform::MountTable::read())
        if (mount.mountPoint == QString::fromStdString(mountPoint) && mount.fsType == QLatin1String("fuse.cddafs") &&
            mount.source == device)
            found = mount.id;
    return found;
}

// Whether the folder still shows our mount. Unmounting goes by path, so once our mount was
// detached by someone else, or is covered, the path names another mount (perhaps the next disc's)
// and must be left alone.
bool showsOurMount(const Served &s) {
    if (!s.mountID)
        return true; // not found when mounted: the path is all there is to go by
    std::optional<int> top;
    for (const platform::Mount &mount : platform::MountTable::read())
        if (mount.mountPoint == QString::fromStdString(s.mountPoint))
            top = mount.id;
    return top == s.mountID;
}

bool isMounted(const Served &s) {
    if (!s.mountID)
        return true;
    for (const platform::Mount &mount : platform::MountTable::read())
        if (mount.id == *s.mountID)
            return true;
    return false;
}

// Unmounts the folder when the drive no longer holds the mounted medium, or a read found another
// disc in it.
class MediumWatch {
public:
    MediumWatch(Served &s, std::chrono::milliseconds interval) : interval_(interval), thread_([this, &s] { watch(s); }) {}
    ~MediumWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void watch(Served &s) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
            bool same = false;
            {
                std::lock_guard drive(s.drive);
                same = mountedDisc(s) != ENODEV;
            }
            if (same)
                continue;
            if (!isMounted(s))
                return; // detached already; the session ends once its last file is closed
            if (showsOurMount(s) && detach(s.mountPoint))
                return; // a failed detach is tried again at the next check
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::milliseconds interval_;
    std::thread thread_;
};

} // namespace

int serve(const Options &options, std::string &error) {
    const std::string device = options.device.toStdString();
    auto fail = [&error](int code, std::string message) {
        error = std::move(message);
        return code;
    };
    // Only whole CD drives, so the platform layer recognises the mount by its source.
    if (!platform::OpticalDrive::wholeDiscName(options.device))
        return fail(CDDAProgram::failed, device + " is not a CD drive");
    const std::string givenMountPoint = options.mountPoint.toStdString();
    char *resolved = ::realpath(givenMountPoint.c_str(), nullptr);
    if (!resolved)
        return fail(CDDAProgram::failed, givenMountPoint + ": " + std::strerror(errno));
    Served s;
    s.mountPoint = resolved;
    std::free(resolved);

    int openError = 0;
    s.transport = openCDTransport(options.device, openError);
    if (!s.transport)
        return fail(CDDAProgram::noDisc, device + ": " + std::strerror(openError ? openError : ENODEV));
    s.transport->setReadyWait(options.readyWait);
    const auto medium = s.transport->mediumID();
    if (!medium)
        return fail(CDDAProgram::noDisc, device + ": no disc in the drive");
    s.disc.medium = *medium;
    CDTableOfContents toc;
    if (const int tocError = s.transport->readTableOfContents(toc))
        return fail(CDDAProgram::noDisc, device + ": table of contents: " + std::strerror(tocError));
    s.disc.toc = toc;
    auto volume = CDDAVolume::make(toc);
    if (!volume)
        return fail(CDDAProgram::notAudio, device + ": not an audio CD");
    s.volume = std::move(*volume);
    for (const auto &file : s.volume.files())
        s.names.push_back(file.name.toStdString());
    ::clock_gettime(CLOCK_REALTIME, &s.time);
    s.uid = ::getuid();
    s.gid = ::getgid();

    const std::string mountOptions = "ro,default_permissions,fsname=" + device + ",subtype=cddafs";
    std::vector<const char *> fuseArgv = {CDDAProgram::name, "-o", mountOptions.c_str()};
    if (options.debug)
        fuseArgv.push_back("-d");
    fuse_args args = FUSE_ARGS_INIT(int(fuseArgv.size()), const_cast<char **>(fuseArgv.data()));

    fuse_lowlevel_ops ops{};
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.read = opRead;
    ops.statfs = opStatfs;

    fuse_session *session = fuse_session_new(&args, &ops, sizeof ops, &s);
    fuse_opt_free_args(&args);
    if (!session)
        return fail(CDDAProgram::failed, "cannot start a FUSE session");
    if (options.signalHandlers && fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return fail(CDDAProgram::failed, "cannot install signal handlers");
    }
    auto end = [&] {
        if (options.signalHandlers)
            fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
    };
    if (fuse_session_mount(session, s.mountPoint.c_str()) != 0) {
        end();
        return fail(CDDAProgram::failed, "cannot mount at " + s.mountPoint);
    }
    s.mountID = newestMountAt(s.mountPoint, options.device);
    if (options.mounted)
        options.mounted();
    int result = 0;
    {
        MediumWatch watch(s, options.mediumCheckInterval);
        result = fuse_session_loop_mt(session, 0);
    }
    if (showsOurMount(s))
        fuse_session_unmount(session);
    end();
    return result == 0 ? CDDAProgram::mounted : CDDAProgram::failed;
}

int run(int argc, char **argv) {
    Options options;
    bool foreground = false;
    bool unknown = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-f")
            foreground = true;
        else if (arg == "-d")
            options.debug = true;
        else if (!arg.empty() && arg[0] == '-')
            unknown = true;
        else
            positional.push_back(arg);
    }
    if (unknown || positional.size() != 2) {
        std::fprintf(stderr, "usage: %s [-f] [-d] /dev/srN MOUNTPOINT\n", CDDAProgram::name);
        return CDDAProgram::failed;
    }
    // Nothing of the starting process is needed here, and a daemon must not keep its descriptors.
    ::close_range(3, ~0U, 0);

    options.device = QString::fromLocal8Bit(positional[0].c_str());
    options.mountPoint = QString::fromLocal8Bit(positional[1].c_str());
    options.signalHandlers = true;
    // The starting process learns that the folder is mounted when the parent exits.
    options.mounted = [foreground] { fuse_daemonize(foreground ? 1 : 0); };
    std::string error;
    const int code = serve(options, error);
    if (!error.empty())
        std::fprintf(stderr, "%s: %s\n", CDDAProgram::name, error.c_str());
    return code;
}

} // namespace tavro::CDDAFileSystem
