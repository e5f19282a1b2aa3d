#include "platform/CDSameDisc.h"

#include <cerrno>
#include <optional>

namespace tavro::CDSameDisc {

int verify(CDTransport &transport, Held &held) {
    for (int attempt = 0; attempt <= repeats; ++attempt) {
        // The status check waits out a drive becoming ready; no disc, or no drive, leaves no doubt.
        const auto medium = transport.mediumID();
        if (!medium)
            return notHeld(transport);
        CDTableOfContents now;
        const int error = transport.readTableOfContents(now);
        if (error == 0) {
            if (now != held.toc)
                return ENODEV;
            held.medium = *medium;
            held.inDoubt = false;
            return 0;
        }
        if (error == ENXIO)
            return ENXIO;
        // Refused as "may have changed" (the reset told to the table read) or "no medium": the
        // next status check tells which. Any other failure says nothing about the disc.
        if (error != ENODEV)
            break;
    }
    held.inDoubt = true;
    return EIO;
}

int notHeld(CDTransport &transport) { return transport.isGone() ? ENXIO : ENODEV; }

} // namespace tavro::CDSameDisc
