#pragma once
// The secure reader of the disc's audio area. This header so far holds the value one raw read
// gives per sector; the reader itself (its fields and extraction) joins it here.
#include <QByteArray>

namespace tavro {

struct SecureCDReader {
    // One sector as read.
    struct Sector {
        // 2,352 bytes: 588 stereo frames, left then right 16-bit sample, big-endian once the read
        // has applied the drive's byte order.
        QByteArray audio;
        // The drive flagged the sector in its C2 error pointers; false when they were not read.
        bool reportedError = false;

        bool operator==(const Sector &other) const = default;
    };
};

} // namespace tavro
