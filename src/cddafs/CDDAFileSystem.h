#pragma once
// The FUSE side of tavro-cddafs: serves a CDDAVolume from a drive (see platform/CDDAProgram.h for
// the command line). Track files are read on demand with direct I/O, sector by sector from the
// drive; nothing is cached. Every read checks before and after that the drive still holds the
// medium that was mounted (ENODEV otherwise), and a watch unmounts the folder once it is gone.
// When the drive answers a read with "medium may have changed" before the kernel has noticed a
// change, the disc is looked at again (medium identity and table of contents): the same disc is
// read again (platform/CDSameDisc.h), another one ends the serving of the old files (ENODEV, and
// the folder goes). A drive that is not ready is waited for once: reads that queued meanwhile
// share the answer.
#include "platform/CDTransport.h"

#include <QString>

#include <chrono>
#include <functional>
#include <string>

namespace tavro::CDDAFileSystem {

struct Options {
    QString device;     // "/dev/srN"
    QString mountPoint; // an existing folder
    bool debug = false; // FUSE's debug output on stderr
    // Called once the folder is mounted, before serving starts.
    std::function<void()> mounted;
    // Let SIGINT, SIGTERM and SIGHUP end the session (the program does; a test serving in a
    // thread does not).
    bool signalHandlers = false;
    // How often the drive is asked whether the mounted disc is still in it.
    std::chrono::milliseconds mediumCheckInterval{2000};
    // How long a drive becoming ready is waited for (CDTransport::setReadyWait).
    std::chrono::milliseconds readyWait = CDTransport::defaultReadyWait;
};

// Mounts the disc and serves it until the folder is unmounted. Returns a CDDAProgram exit code;
// a failure before the mount is explained in `error` (one line).
int serve(const Options &options, std::string &error);

// The program: parses the arguments, mounts, goes into the background unless -f, serves until
// unmounted. Returns the exit code.
int run(int argc, char **argv);

} // namespace tavro::CDDAFileSystem
