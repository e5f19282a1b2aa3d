#pragma once
// How the application and the audio-CD file system program `tavro-cddafs` talk: its command line
// and exit codes.
//
//   tavro-cddafs [-f] [-d] /dev/srN MOUNTPOINT
//
// It reads the drive's table of contents, mounts a read-only folder at MOUNTPOINT (type
// "fuse.cddafs", source /dev/srN) and, unless -f (stay in the foreground) is given, goes into the
// background once the mount is in place, so its exit code tells whether the disc was mounted.
// -d prints FUSE's debug output (implies nothing else). A failure prints one line on stderr.
// The program unmounts itself when the disc leaves the drive or is changed.
#include <QString>

namespace tavro::CDDAProgram {

inline constexpr const char *name = "tavro-cddafs";

// Exit codes.
enum Exit : int {
    mounted = 0,
    failed = 1,   // bad arguments, FUSE unavailable, the mount refused
    notAudio = 2, // the disc holds no audio track
    noDisc = 3,   // the drive cannot be opened, holds no readable disc, or its table of contents failed
};

} // namespace tavro::CDDAProgram
