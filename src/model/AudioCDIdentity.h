#pragma once
// Which disc, in which volume and which drive. Lives only in memory; never stored or sent.
#include "model/AudioCDDrive.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace tavro {

struct AudioCDIdentity {
    // The volume's mount point, a canonical absolute path (SafeFile::canonicalPath).
    QString volume;
    // SHA-256 (32 bytes) of the exact bytes of the volume's ".TOC.plist".
    QByteArray tableOfContents;
    // Present only for a recognised drive model.
    std::optional<AudioCDDrive> drive;

    // The digest as 64 lowercase hexadecimal digits (how rip records store it).
    QString tableOfContentsHex() const;

    // Volumes compare by their text (both sides are built the same way), digests by bytes.
    bool operator==(const AudioCDIdentity &other) const = default;
};

size_t qHash(const AudioCDIdentity &identity, size_t seed = 0) noexcept;

} // namespace tavro

template <>
struct std::hash<tavro::AudioCDIdentity> {
    size_t operator()(const tavro::AudioCDIdentity &identity) const noexcept { return tavro::qHash(identity); }
};
