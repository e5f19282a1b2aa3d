#pragma once
// The optical drive that holds an inserted audio CD, named together with the very medium in it.
// Only recognised drive models get a value; any other model gives none.
//
// On Linux the whole-disc name is the mount source's device ("sr0" for /dev/sr0), the medium's
// identity is the block device's disk sequence number (/sys/block/srN/diskseq, read while the
// device is open, which makes the kernel notice a changed medium), and vendor and product come
// from /sys/block/srN/device/{vendor,model}.
#include "platform/CDTransport.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace tavro {

struct AudioCDDrive {
    enum class Profile {
        zenDriveU9M, // vendor "ASUS", product "SDRW-08U9M-U"
    };

    // The recognised model for exactly these vendor and product names (case-sensitive, whole
    // strings, compared as passed), or none.
    static std::optional<Profile> profileFor(const QString &vendor, const QString &product);
    // "zenDriveU9M"
    static QString rawValue(Profile profile);

    Profile profile = Profile::zenDriveU9M;
    // The whole-disc device name, "sr" followed by decimal digits (never a partition).
    QString bsdName;
    // The medium's identity at the time the drive was identified.
    quint64 mediaID = 0;
    // The disc's full table of contents as read then; none when it could not be read. Not part of
    // the value's identity: the medium's identity names the disc.
    std::optional<CDTableOfContents> tableOfContents = std::nullopt;

    // The drive that holds the mounted volume at `volume` (a canonical path), or none when the
    // volume is not on a whole CD device, no disc is in the drive, or the model is not recognised.
    // Never throws. Blocks briefly (opens the device, reads sysfs).
    static std::optional<AudioCDDrive> identify(const QString &volume);

    // True while the drive still holds the same disc: same name, a disc present, and the same disk
    // sequence number, or a raised one (the kernel raises it after a reset it saw too) with the very
    // table of contents read when identified. Never throws. A raised number costs a table read.
    bool isPresent() const;

    bool operator==(const AudioCDDrive &other) const {
        return profile == other.profile && bsdName == other.bsdName && mediaID == other.mediaID;
    }
};

size_t qHash(const AudioCDDrive &drive, size_t seed = 0) noexcept;

} // namespace tavro

template <>
struct std::hash<tavro::AudioCDDrive> {
    size_t operator()(const tavro::AudioCDDrive &drive) const noexcept { return tavro::qHash(drive); }
};
