#pragma once
// Raw access to the CD drive behind a mounted audio-CD volume: the only place that talks to the
// drive directly. Reads the audio area as raw CD-DA sectors (2,352 bytes, optionally with the
// drive's 294 bytes of C2 error pointers) or the 96 raw subchannel bytes per sector, tells whether
// the same medium is still in the drive, and reads far away from a sector to push it out of the
// drive's cache.
//
// Every operation blocks and runs only in jobs on BlockingAudioWork::disc(), so one request at a
// time reaches the drive. Failures are PosixError: EINVAL for an impossible request (nothing is
// sent), ENODEV when the medium is gone or changed, ENXIO when the drive is gone, EIO for a short
// transfer, an unknown code or a disc that could not be looked at, other codes as the drive layer
// gives them. Before and after every request the medium identity the kernel noticed is looked at
// (no command); a raised identity, like the drive saying the medium may have changed, has the disc
// looked at (CDSameDisc). Once any request has found the disc changed or gone, every later one
// fails the same way, whichever copy of the device sends it.
#include "common/Async.h"
#include "common/BlockingAudioWork.h"
#include "common/Cancellation.h"
#include "platform/CDSameDisc.h"
#include "platform/CDTransport.h"
#include "platform/SectorRange.h"
#include "model/LocalTrack.h"
#include "reader/CDAudioProgram.h"
#include "reader/SecureCDReader.h"
#include "rip/AudioCDRip.h"
#include "rip/AudioCDRipSectorImage.h"

#include <cerrno>

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::MacCDSectorDevice {

// One opened raw CD device. Copies share the open drive; the last copy to go closes it.
struct Device {
    std::shared_ptr<CDTransport> handle;
    QString bsdName;     // whole-disc device name, "sr" followed by digits
    quint64 mediaID = 0; // the medium's identity when the device was opened
    QString vendor;      // trimmed; empty when unknown
    QString product;     // trimmed; empty when unknown
    // The drive's read buffer as it states it, asked once when the device is opened; none when
    // the drive does not answer or answers 0.
    std::optional<quint32> bufferKilobytes;
    // The disc's table of contents as the drive read it when the device was opened. With it, a
    // request the drive refuses as "medium may have changed" is sent again when the drive still
    // holds this very disc (platform/CDSameDisc.h); without it the refusal stands (ENODEV).
    std::optional<CDTableOfContents> tableOfContents = std::nullopt;
    // What copies share: the disc as last found, and the end once it was found changed or gone.
    struct Watch {
        std::mutex mutex; // one request at a time
        bool started = false;
        CDSameDisc::Held held; // from mediaID and tableOfContents at the first request
        int lost = 0;          // ENODEV or ENXIO, for good
    };
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();

    // The raw device behind the mounted volume at `volume`, or none when the volume is not on a
    // whole CD drive, the drive cannot be opened, or it holds no medium. Never throws.
    static std::optional<Device> open(const QString &volume);

    // Vendor and product, the empty ones left out, joined by one space.
    QString name() const;
    // True while the drive still holds the disc it held when opened.
    bool isPresent() const;
    // Throws ENODEV unless isPresent(), or ENXIO when the drive itself is gone, or EIO when a sign
    // of change could not be settled yet (looked at again by the next call).
    void requirePresent() const;
    // One request of 1 to 256 sectors from sector 0 or later: stride × count bytes, the stride
    // 2,352, or 2,646 with C2 pointers. The buffer is page-aligned and filled with a pattern
    // first: a sector that still holds all of it after a request reported complete never arrived,
    // and the request fails with EIO like any short transfer.
    QByteArray transfer(SectorRange sectors, bool c2) const;
    // One sector value per sector of the request: its audio (byte pairs exchanged with `swap`) and
    // whether any of its C2 pointer bytes is set.
    std::vector<SecureCDReader::Sector> read(SectorRange sectors, bool c2, bool swap) const;
    // 96 raw subchannel bytes per sector; the same checks as transfer().
    QByteArray subchannel(SectorRange sectors) const;
    // Reads up to displacementBudget() sectors away from the sectors `around` (never those nor the
    // displacementGap / 2 on each side of them), the longer side first, so that the drive's cache
    // no longer holds any of them: the sectors of `program` and the audio before it from sector 0.
    // A failed request is skipped and made up for by reading further, until failures exceed one
    // request's worth (then it stops short); ENODEV and ENXIO end it, and so does the
    // cancellation flag, polled before each request. Returns how many sectors the requests that
    // succeeded read.
    qint64 displaceCache(SectorRange around, SectorRange program, const BlockingAudioWork::Cancellation &cancellation) const;
    qint64 displaceCache(qint64 sector, SectorRange program, const BlockingAudioWork::Cancellation &cancellation) const {
        return displaceCache(SectorRange(sector, sector + 1), program, cancellation);
    }
    // 4,096 sectors, or more when the stated buffer needs more (SecureCDReader::displacementSectors).
    qint64 displacementBudget() const;

    // Limits of one request.
    static constexpr qint64 maxSectors = CDSector::maxSectorsPerRequest;
};

// A copy with the two bytes of every 16-bit word exchanged; an odd last byte stays.
QByteArray swapped(const QByteArray &bytes);

// ENODEV (the medium is gone or changed) and ENXIO (the drive is gone): no later read can succeed,
// so these end a rip where other read failures are retried or ignored.
inline bool isDiscGone(int code) { return code == ENODEV || code == ENXIO; }

// How the drive's sectors are read.
struct Format {
    bool swap = false; // exchange the bytes of every sample the drive returns (it gives little-endian)
    bool c2 = false;   // ask for the C2 error pointers and use them
    bool operator==(const Format &other) const = default;
};

// A drive that passed the probe.
struct Probe {
    Device device;
    Format format;
};

// The one door into raw sector reading. Given the rip plan (its disc identity and tracks), the
// bytes of the volume's ".TOC.plist" as the caller read them and whether the disc image is wanted:
// the extraction operation that reads the disc securely and returns its sector image, or none, in
// which case the mounted track files are copied. None when the bytes are missing, are not the
// disc's (digest), or do not describe exactly the rip's tracks; when the volume no longer holds
// that disc; when the drive cannot be opened; or when no probe position decides the drive's byte
// order. The probe runs as one job on the disc queue; the read-offset lookup follows it (a drive
// without a known offset is still used, with no correction). When the probe finds the disc changed
// or gone (ENODEV, ENXIO), the operation given fails with that error and reads nothing.
// Throws only CancellationError (cancelled during the probe or the offset lookup).
// The operation, once given, always yields an image or an error (the secure reader's, unchanged).
Task<std::optional<AudioCDRip::ReadSectors>> reader(AudioCDRip rip, std::optional<QByteArray> tableOfContents,
                                                    bool includeArchive, CancellationToken token);

// The probe's comparison of raw reads with the mounted track files (blocking; used by reader(),
// exposed for tests). Takes the three longest tracks (pairs of program and rip track by position,
// stable by length) of 17 sectors or more and, at sectors n/4, n/2 and 3n/4 of each, compares two
// raw sectors with the file's samples: the file's own byte order means `swap`, the swapped order
// means no swap, and `c2` holds when a read with C2 pointers gives the same audio. Silent spots,
// unreadable files and failed reads only move on to the next position. Throws CancellationError
// (the flag is polled before each position) and PosixError ENODEV or ENXIO (the disc changed or
// went, or the drive did).
std::optional<Format> findFormat(const Device &device, const CDAudioProgram &program, const std::vector<LocalTrack> &tracks,
                                 const BlockingAudioWork::Cancellation &cancellation);

} // namespace tavro::MacCDSectorDevice
