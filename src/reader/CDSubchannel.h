#pragma once
// Index positions from the Q channel of the raw subchannel. The table of contents gives only where
// each track starts (index 1); where a track's pause begins (index 0) and any further index inside
// a track (2 and up) exist only in the Q channel of each sector.
//
// A position counts only when its Q frame passes every test (mode-1 position frame of an audio
// track, BCD fields, the absolute time naming the sector that was read, CRC-16) and an index
// position only when the change to it was seen between two consecutive valid sectors and the sector
// after the change repeated it. Runs blocking, inside one job on BlockingAudioWork::disc().
#include "common/BlockingAudioWork.h"
#include "platform/SectorRange.h"
#include "reader/CDAudioProgram.h"
#include "rip/AudioCDRipSectorImage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavro::CDSubchannel {

using Index = AudioCDRip::SectorImage::Archive::Index;

// 96 raw subchannel bytes per sector of the range, in order; the drive's failures as PosixError.
using Reader = std::function<QByteArray(SectorRange sectors)>;

struct Scan {
    std::vector<Index> indexes; // per program track: an optional index 0, then 2, 3, … rising
    QString status;             // one line for the disc image's report

    bool operator==(const Scan &other) const = default;
};

inline constexpr int rawBytes = 96;   // P-W, one byte per bit position; Q is bit 0x40
inline constexpr qint64 blockSectors = 256;
// Without a single valid Q frame by then, the drive gives no usable Q data.
inline constexpr qint64 giveUpSectors = 1024;

QString countingStatus(qsizetype confirmed);
QString unavailableStatus();

// The 12 Q bytes carried in bit 0x40 of the 96 raw bytes, most significant bit first.
std::array<std::uint8_t, 12> qChannel(QByteArrayView raw);
// CRC-16, polynomial 0x1021, initial 0, no reflection, no final XOR (the Q frame stores its
// complement).
std::uint16_t crc16(const std::uint8_t *bytes, std::size_t size);

// The position (track, index, sector) in the raw subchannel of `sector`, or none when the bytes
// are not 96, the Q frame is not a valid mode-1 position of an audio track, its absolute time does
// not name `sector`, or its CRC fails. Pure.
std::optional<Index> position(QByteArrayView raw, qint64 sector);

// Scans the whole program in blocks of 256 sectors, polling `cancellation` before each block.
// Ends early, keeping what was found, on a short read, on a failed read before any valid Q frame
// and when the first 1,024 sectors held none; a failed read after valid Q resets the transition
// state and goes on. Throws CancellationError, and PosixError ENODEV or ENXIO from `read`.
Scan indexes(const CDAudioProgram &program, const Reader &read, const BlockingAudioWork::Cancellation &cancellation);

} // namespace tavro::CDSubchannel
