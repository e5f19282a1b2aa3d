#pragma once
// "Medium may have changed" (UNIT ATTENTION 06/28, which a transport gives as ENODEV) does not
// always mean another disc: a drive says it after a bus reset too, as a USB drive does when it
// recovers from a command that timed out on a scratched disc, with the same disc still in. And the
// kernel raises the medium identity only when it notices a change itself, so a swap can hide
// behind an unchanged identity. So a command refused that way is sent again only when the drive
// still holds the very disc it was opened on: the same medium identity and, read afresh, the same
// table of contents.
#include "platform/CDTransport.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

namespace tavro::CDSameDisc {

// How often one command is sent again for the same disc before its failure stands.
inline constexpr int repeats = 3;

// Whether the drive holds the disc with this medium identity and table of contents. A table read
// that the drive answers "may have changed" itself is read again, up to `repeats` times.
bool holds(CDTransport &transport, std::uint64_t medium, const CDTableOfContents &toc);

// What a command refused as "medium may have changed" comes to when the drive does not hold the
// disc: ENXIO for a drive that is gone, else ENODEV.
int notHeld(CDTransport &transport);

// Runs `command` (0 or an errno). When it fails with ENODEV the disc is looked at: the same disc
// gets the command again, up to `repeats` times, after which it fails with EIO (the disc is in,
// the drive keeps refusing); another disc or none gives ENODEV, a drive that is gone ENXIO. Any
// other result is the command's own. On every read's path, so no allocation.
template <class Command>
int run(CDTransport &transport, std::uint64_t medium, const CDTableOfContents &toc, Command &&command) {
    int error = command();
    for (int repeated = 0; error == ENODEV; ++repeated) {
        if (!holds(transport, medium, toc))
            return notHeld(transport);
        if (repeated == repeats)
            return EIO;
        error = command();
    }
    return error;
}

// run() for a read into `buffer`, which the caller filled with the unfilled pattern of `area`: a
// refused read may have left anything there, so each repeat starts from the pattern again.
template <class Read>
int runRead(CDTransport &transport, std::uint64_t medium, const CDTableOfContents &toc, std::span<std::byte> buffer,
            CDReadArea area, Read &&read) {
    bool again = false;
    return run(transport, medium, toc, [&] {
        if (std::exchange(again, true))
            fillUnfilledPattern(buffer, area);
        return read();
    });
}

} // namespace tavro::CDSameDisc
