/*
 * Hashes an identity field by field, adding the drive's own hash only when a drive is present, and
 * renders the digest as hex.
 */
#include "model/AudioCDIdentity.h"

#include "common/Digest.h"

#include <QHash>

namespace tavro {

QString AudioCDIdentity::tableOfContentsHex() const { return Digest::hex(tableOfContents); }

size_t qHash(const AudioCDIdentity &identity, size_t seed) noexcept {
    seed = ::qHashMulti(seed, identity.volume, identity.tableOfContents, identity.drive.has_value());
    if (identity.drive)
        seed = qHash(*identity.drive, seed);
    return seed;
}

} // namespace tavro
