#pragma once
// "Medium may have changed" (UNIT ATTENTION 06/28, which a transport gives as ENODEV) does not
// always mean another disc: a drive says it after a bus reset too, as a USB drive does when it
// recovers from a command that timed out on a scratched disc, with the same disc still in. And the
// kernel raises the medium identity only when it notices a change itself, so a swap can hide
// behind an unchanged identity, while a reset that a status check met (the kernel's TEST UNIT
// READY takes the unit attention and marks the drive changed) raises the identity with the same
// disc in. So every sign of change, a refusal or a raised identity, is settled by looking at the
// disc: a drive that holds a disc with the very table of contents it was opened on is read on,
// under the identity it now has.
#include "platform/CDTransport.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

namespace tavro::CDSameDisc {

// How often one command is sent again for the same disc before its failure stands, and how often
// a table read the drive refuses as "may have changed" is sent again.
inline constexpr int repeats = 3;

// The disc a reader reads, as far as it knows it. One per opened drive, shared by all its reads.
struct Held {
    std::uint64_t medium = 0; // the medium identity last found to hold this disc
    CDTableOfContents toc;    // the disc's full table of contents, as read when opened
    bool inDoubt = false;     // a sign of change that no look at the disc has settled yet
};

// Looks at the disc after a sign of change: the drive's medium identity and, read afresh, its
// table of contents. 0 when it is this disc (`held` takes the identity it now has); ENODEV for
// another disc or none, ENXIO for a drive that is gone; EIO when the table could not be read
// (a time-out, a medium error): not known either way, so `held` stays in doubt and the next
// command looks again before it is sent.
int verify(CDTransport &transport, Held &held);

// What a command refused as "medium may have changed" comes to when the drive does not hold the
// disc: ENXIO for a drive that is gone, else ENODEV.
int notHeld(CDTransport &transport);

// Runs `command` (0 or an errno). A disc in doubt is looked at first. When the command fails with
// ENODEV the disc is looked at: the same disc gets the command again, up to `repeats` times, after
// which it fails with EIO (the disc is in, the drive keeps refusing); another disc or none gives
// ENODEV, a drive that is gone ENXIO, a look that could not tell EIO. Any other result is the
// command's own. On every read's path, so no allocation unless the disc is looked at.
template <class Command>
int run(CDTransport &transport, Held &held, Command &&command) {
    if (held.inDoubt)
        if (const int error = verify(transport, held))
            return error;
    int error = command();
    for (int repeated = 0; error == ENODEV; ++repeated) {
        if (const int look = verify(transport, held))
            return look;
        if (repeated == repeats)
            return EIO;
        error = command();
    }
    return error;
}

// run() for a read into `buffer`, which the caller filled with the unfilled pattern of `area`: a
// refused read may have left anything there, so each repeat starts from the pattern again.
template <class Read>
int runRead(CDTransport &transport, Held &held, std::span<std::byte> buffer, CDReadArea area, Read &&read) {
    bool again = false;
    return run(transport, held, [&] {
        if (std::exchange(again, true))
            fillUnfilledPattern(buffer, area);
        return read();
    });
}

} // namespace tavro::CDSameDisc
