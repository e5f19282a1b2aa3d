#pragma once
// Mounts inserted audio CDs as folders with tavro-cddafs (see CDDAProgram.h) and ejects them.
//
// Linux mounts no audio CD by itself, so the application does: the mounter follows the optical
// drives (the kernel's media-change events through a uevent socket, and polling as a fallback and
// safety net), mounts each newly inserted disc that holds audio under the user's runtime folder
// ("<runtime>/Tavro CD Ripper/Audio CD", then "Audio CD 1", …) and unmounts our folder of a drive
// whose disc went away or was replaced. The kernel raises a drive's medium identity after a reset it
// saw as well: under a raised identity, a disc with the mounted one's table of contents keeps its
// folder (a table that cannot be read yet keeps it until the next check). A disc is mounted once per insertion: a folder that the
// user unmounts stays unmounted until the disc comes back. A folder whose tavro-cddafs died (the
// kernel keeps it, answering "Transport endpoint is not connected") is cleared away and the disc
// mounted again. tavro-cddafs also unmounts itself when its disc leaves, so no folder outlives its
// disc even when the application is not running.
//
// The drives followed are the ones sysfs lists and, only while TAVRO_SIMULATED_DRIVES names a
// description file, the simulated drives it describes; their folders then go into a folder of
// their own, one per description file ("<runtime>/Tavro CD Ripper/Simulated Drives/<16 hex digits>",
// the start of the SHA-256 of the variable's value), so that demos side by side do not share them.
//
// The blocking operations (mount, unmount, unmountAndEject) are for worker threads; they are
// serialised between threads and processes by a lock file in the mount folder.
#include "common/Async.h"
#include "platform/CDTransport.h"
#include "platform/MountTable.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

namespace tavro::platform {

class AudioCDMounter : public QObject {
    Q_OBJECT
public:
    struct Settings {
        // The tavro-cddafs program; empty: the one next to the application, else the one on PATH.
        QString program;
        // The folder that holds the mounted discs; empty: "<runtime folder>/Tavro CD Ripper", or
        // "<private folder>/Tavro CD Ripper" without a runtime folder.
        QString root;
        // The drives to follow, as device paths; unset: every srN that sysfs lists, and the
        // simulated drives when TAVRO_SIMULATED_DRIVES is set.
        std::function<QStringList()> drives;
        // How long tavro-cddafs may take to mount (reading the table of contents of a poor disc).
        std::chrono::milliseconds mountTimeout{60000};
        // Polling of the drives: without kernel events, and as a safety net with them.
        std::chrono::milliseconds pollInterval{2000};
        std::chrono::milliseconds pollIntervalWithEvents{10000};
        // After a media event, the drive is checked every second this long (a disc spins up).
        std::chrono::milliseconds settleTime{20000};
        // How long a drive that says it is becoming ready is waited for before its disc counts as
        // gone (CDTransport::setReadyWait).
        std::chrono::milliseconds readyWait = CDTransport::defaultReadyWait;
        // Listen to the kernel's uevents (tests turn it off).
        bool kernelEvents = true;
        // How long an eject that the drive refuses as busy is tried again.
        std::chrono::milliseconds ejectBusyWait{5000};
        // Where the desktop's disk service is asked to release a drive that another program holds;
        // unset: the system bus.
        std::function<QDBusConnection()> systemBus;
        // A disc whose mount fails this often in a row is given up until it is inserted again;
        // a disc whose program dies is mounted again at most this often per insertion.
        int attempts = 3;

        // The mount folder as the mount table shows it (links resolved); created when missing.
        // Throws UserFacingError, a sentence for the window, when the default one would lie in a
        // private folder that does not serve (SafeFile::makePrivateFolder).
        QString rootFolder() const;
        QString programPath() const;
    };

    struct MountResult {
        enum class Outcome { mounted, notAudio, noDisc, failed };
        Outcome outcome = Outcome::failed;
        QString mountPoint; // when mounted
        QString message;    // tavro-cddafs's explanation when not mounted
    };

    // Mounts the disc in the drive at devicePath ("/dev/srN"), or finds our folder of it when it is
    // mounted already. Never throws. Blocks.
    static MountResult mount(const QString &devicePath, const Settings &settings);
    // Unmounts a folder (lazy: detach it even while files on it are open). Throws PosixError
    // (EBUSY when files are open and not lazy). Blocks.
    static void unmount(const QString &mountPoint, bool lazy);
    // Unmounts the audio CD mounted at `volume` and ejects its disc (CDTransport::eject: the
    // kernel's eject, or the drive's own when another program holds the drive open; when that
    // program has locked the door, the desktop's disk service unmounts the drive's file systems
    // and ejects it, see DiskService.h). The drive is opened first, so a drive that cannot be
    // opened is not unmounted. Throws PosixError: EINVAL when volume is not a mounted audio CD,
    // EBUSY when its files are in use or the drive stays held, or the eject's error. Blocks.
    static void unmountAndEject(const QString &volume, const Settings &settings);
    static void unmountAndEject(const QString &volume) { unmountAndEject(volume, Settings()); }
    // True for a disc folder that simulated drives mounted and that is not this process's own: any
    // of them when this process follows no simulated drives (it lists real drives' discs only),
    // else those of another description file (another demo).
    static bool isOtherSimulatedDisc(const QString &mountPoint);

    explicit AudioCDMounter(QObject *parent = nullptr);
    explicit AudioCDMounter(Settings settings, QObject *parent = nullptr);
    ~AudioCDMounter() override;

    // Starts following the drives (checks them at once).
    void start();
    // One check of every drive now: mounts new audio CDs, unmounts the folders of discs that went
    // away. Checks never overlap.
    Task<void> check();
    // A check soon (now, or after the one that runs); for a rescan the user asked for.
    void requestCheck();

    const Settings &settings() const;

    // The optical drive a kernel uevent message is about ("ACTION@DEVPATH" and KEY=VALUE fields,
    // each ending in a zero byte): "/dev/srN" for an event of the block subsystem on srN, else none.
    static std::optional<QString> driveOfKernelEvent(const QByteArray &message);

signals:
    void discMounted(QString devicePath, QString mountPoint);
    void discUnmounted(QString devicePath, QString mountPoint);
    // A disc that could not be mounted after all attempts.
    void mountFailed(QString devicePath, QString message);
    // No folder serves for mounting discs (a sentence naming the folder and why); once, and again
    // only after a folder served in between.
    void noMountFolder(QString message);

private:
    struct Shared;
    struct Event;
    static std::vector<Event> pass(Shared &shared);
    static Task<void> runChecks(QPointer<AudioCDMounter> self);
    void report(const std::vector<Event> &events);
    void readKernelEvents();
    void tick();

    std::shared_ptr<Shared> shared_;
    QTimer *timer_ = nullptr;
    QSocketNotifier *events_ = nullptr;
    int eventSocket_ = -1;
    bool running_ = false;
    bool pending_ = false;
    std::chrono::steady_clock::time_point fastUntil_{};
};

} // namespace tavro::platform
