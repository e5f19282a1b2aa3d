#pragma once
// Raw access to the CD drive behind a mounted audio-CD volume: the only place that talks to the
// drive directly. Reads the audio area as raw CD-DA sectors (2,352 bytes, optionally with the
// drive's 294 bytes of C2 error pointers) or the 96 raw subchannel bytes per sector, tells whether
// the same medium is still in the drive, and reads far away from a sector to push it out of the
// drive's cache.
//
// Every operation blocks and runs only in jobs on BlockingAudioWork::disc(), so one request at a
// time reaches the drive. Failures are PosixError: EINVAL for an impossible request (nothing is
// sent), ENODEV when the medium is gone or changed (asked before and after every request), ENXIO
// when the drive is gone, EIO for a short transfer or an unknown code, other codes as the drive
// layer gives them.
#include "common/BlockingAudioWork.h"
#include "platform/CDTransport.h"
#include "platform/SectorRange.h"
#include "reader/SecureCDReader.h"

#include <QByteArray>
#include <QString>

#include <memory>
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

    // The raw device behind the mounted volume at `volume`, or none when the volume is not on a
    // whole CD drive, the drive cannot be opened, or it holds no medium. Never throws.
    static std::optional<Device> open(const QString &volume);

    // Vendor and product, the empty ones left out, joined by one space.
    QString name() const;
    // True while the drive still holds the medium it held when opened.
    bool isPresent() const;
    // One request of 1 to 256 sectors from sector 0 or later: stride × count bytes, the stride
    // 2,352, or 2,646 with C2 pointers.
    QByteArray transfer(SectorRange sectors, bool c2) const;
    // One sector value per sector of the request: its audio (byte pairs exchanged with `swap`) and
    // whether any of its C2 pointer bytes is set.
    std::vector<SecureCDReader::Sector> read(SectorRange sectors, bool c2, bool swap) const;
    // 96 raw subchannel bytes per sector; the same checks as transfer().
    QByteArray subchannel(SectorRange sectors) const;
    // Reads up to 4,096 sectors of `program` away from `sector` (never the 33 sectors around it),
    // the longer side first, so that the drive's cache no longer holds it. Failed requests are
    // skipped; ENODEV and ENXIO end it, and so does the cancellation flag, polled before each
    // request.
    void displaceCache(qint64 sector, SectorRange program, const BlockingAudioWork::Cancellation &cancellation) const;

    // Limits of one request.
    static constexpr qint64 maxSectors = CDSector::maxSectorsPerRequest;
    static constexpr qint64 displacementBudget = 4096;
};

// A copy with the two bytes of every 16-bit word exchanged; an odd last byte stays.
QByteArray swapped(const QByteArray &bytes);

} // namespace tavro::MacCDSectorDevice
