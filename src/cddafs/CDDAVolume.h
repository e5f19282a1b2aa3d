#pragma once
// What the audio-CD file system shows for one disc, independent of FUSE: the ".TOC.plist" bytes
// and one "N Audio Track.aiff" per audio track, and how a read of a track file maps to sectors.
//
// ".TOC.plist" is an XML property list written by hand in one fixed layout, so the same table of
// contents always gives the same bytes (their SHA-256 is the disc's identity; a library upgrade
// must not change it). Block numbers are logical addresses + 150. Every session of the drive's
// table of contents is listed with its own "Leadout Block"; entries keep the drive's order.
//
// A track file is a plain AIFF (2 channels, 16 bits, 44,100 Hz) of the track's sectors: from its
// start up to the next entry of its session (by start) or the session's lead-out. Its sample frame
// t·588 is raw sector start + t: no offset correction, no cache. The drive delivers samples
// little-endian (the MMC byte order of CD-DA); the file holds them big-endian.
#include "platform/CDTransport.h"
#include "platform/SectorRange.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tavro {

class CDDAVolume {
public:
    struct File {
        QString name;          // "1 Audio Track.aiff"
        int number = 0;        // track number, 1 to 99
        SectorRange sectors;   // logical addresses
        qint64 frames() const { return sectors.count() * CDSector::framesPerSector; }
        qint64 size() const { return headerBytes + frames() * 4; }
        bool operator==(const File &other) const = default;
    };

    // FORM + COMM + SSND header of a plain AIFF.
    static constexpr qint64 headerBytes = 54;
    static constexpr const char *tableOfContentsName = ".TOC.plist";

    // The volume of a disc, or none when no session holds an audio track.
    static std::optional<CDDAVolume> make(const CDTableOfContents &toc);

    // The ".TOC.plist" bytes of a table of contents.
    static QByteArray tableOfContentsPlist(const CDTableOfContents &toc);
    // The AIFF header for this many stereo frames.
    static QByteArray aiffHeader(qint64 frames);

    const QByteArray &tableOfContents() const { return plist_; }
    // In ascending track number.
    const std::vector<File> &files() const { return files_; }

    // Reads `count` sectors from `first` (logical) as 2,352 bytes each in the drive's byte order
    // into `out`. Returns 0 or an errno.
    using SectorReader = std::function<int(qint64 first, qint64 count, std::byte *out)>;

    // Fills `out` with up to `size` bytes of `file` from `offset`, reading the sectors that hold
    // them (in requests of at most maxSectorsPerRead). Returns the number of bytes (0 at or after
    // the end of the file) or a negative errno; -EIO also when a request reported success but left
    // a sector unwritten. Nothing is kept between calls.
    static qint64 read(const File &file, qint64 offset, qint64 size, char *out, const SectorReader &readSectors);
    static constexpr qint64 maxSectorsPerRead = 64;

private:
    QByteArray plist_;
    std::vector<File> files_;
};

} // namespace tavro
