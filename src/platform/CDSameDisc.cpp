#include "platform/CDSameDisc.h"

#include <cerrno>
#include <optional>

namespace tavro::CDSameDisc {

bool holds(CDTransport &transport, std::uint64_t medium, const CDTableOfContents &toc) {
    for (int attempt = 0; attempt <= repeats; ++attempt) {
        if (transport.mediumID() != std::optional<std::uint64_t>(medium))
            return false;
        CDTableOfContents now;
        const int error = transport.readTableOfContents(now);
        if (error == 0)
            return now == toc;
        // The table read may be the command the drive tells of its reset with.
        if (error != ENODEV)
            return false;
    }
    return false;
}

int notHeld(CDTransport &transport) { return transport.isGone() ? ENXIO : ENODEV; }

} // namespace tavro::CDSameDisc
