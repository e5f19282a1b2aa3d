/*
 * Finds where indexes change by reading the raw subchannel of the program block by block. For each
 * sector position() unpacks the Q frame with qChannel(), checks its fields and compares its
 * checksum using crc16(). indexes() runs the results through a small state: the last valid
 * position, and a change waiting to be repeated. Sectors must be fed in rising order, and an
 * invalid one clears that state, so positions on either side of a gap are not compared. Confirmed
 * changes are finally sorted by track and cut to an unbroken sequence.
 */
#include "reader/CDSubchannel.h"

#include "common/Errors.h"
#include "reader/MacCDSectorDevice.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tavro::CDSubchannel {

namespace {

// Each entry is the remainder after one byte has gone through eight shifts. Byte 1 starts as
// 0x0100, reaches 0x8000 after seven and becomes 0x1021 at the eighth. Being constexpr, the table
// is complete before any code runs.
constexpr std::array<std::uint16_t, 256> crcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = std::uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr auto table = crcTable();

bool isBCD(std::uint8_t value) { return (value >> 4) <= 9 && (value & 0x0F) <= 9; }
// Expects a value that passed isBCD(): 0x59 gives 59, while 0x5A has no decimal meaning.
int fromBCD(std::uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

// The pointer refers into the program's own vector and holds only while that is left unchanged.
const CDAudioProgram::Track *trackNumbered(const CDAudioProgram &program, int number) {
    for (const auto &track : program.tracks)
        if (track.number == number)
            return &track;
    return nullptr;
}

} // namespace

QString countingStatus(qsizetype confirmed) {
    return QStringLiteral("Subchannel: %1 additional indexes confirmed from CRC-checked Q positions. "
                          "Unconfirmed indexes omitted.")
        .arg(confirmed);
}

QString unavailableStatus() {
    return QStringLiteral("Subchannel index positions unavailable. Track starts are from the TOC.");
}

std::array<std::uint8_t, 12> qChannel(QByteArrayView raw) {
    std::array<std::uint8_t, 12> q{};
    const qsizetype bits = std::min<qsizetype>(raw.size(), rawBytes);
    // Raw byte 0 sets the top bit of q[0], and raw byte 9 sets bit 0x40 of q[1]. The cap on the
    // count keeps longer input from writing past the twelve bytes.
    for (qsizetype i = 0; i < bits; ++i)
        if (std::uint8_t(raw[i]) & 0x40)
            q[size_t(i / 8)] |= std::uint8_t(0x80 >> (i % 8));
    return q;
}

std::uint16_t crc16(const std::uint8_t *bytes, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = std::uint16_t((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

std::optional<Index> position(QByteArrayView raw, qint64 sector) {
    if (raw.size() != rawBytes)
        return std::nullopt;
    const auto q = qChannel(raw);
    // Mode 1 (a position) of an audio track: data tracks carry no audio indexes.
    if ((q[0] & 0x0F) != 1 || (q[0] & 0x40) != 0)
        return std::nullopt;
    if (q[6] != 0)
        return std::nullopt;
    // Track 0 marks the lead-in, and the lead-out's 0xAA is not BCD, so neither passes as a track.
    if (!isBCD(q[1]) || q[1] == 0 || !isBCD(q[2]))
        return std::nullopt;
    if (!isBCD(q[7]) || !isBCD(q[8]) || fromBCD(q[8]) >= 60 || !isBCD(q[9]) || fromBCD(q[9]) >= 75)
        return std::nullopt;
    // Absolute time runs 150 sectors ahead of the logical address: 00:02:00 is (0 * 60 + 2) * 75 +
    // 0 - 150 = sector 0. A frame delivered for a neighbouring sector fails the comparison below.
    const qint64 absolute = (qint64(fromBCD(q[7])) * 60 + fromBCD(q[8])) * 75 + fromBCD(q[9]) - 150;
    if (absolute != sector)
        return std::nullopt;
    const std::uint16_t stored = std::uint16_t(q[10] << 8 | q[11]);
    // The stored value is the complement, so a match gives all ones. The sum covers the ten bytes
    // before it.
    if ((crc16(q.data(), 10) ^ stored) != 0xFFFF)
        return std::nullopt;
    return Index{fromBCD(q[1]), fromBCD(q[2]), sector};
}

Scan indexes(const CDAudioProgram &program, const Reader &read, const BlockingAudioWork::Cancellation &cancellation) {
    const qint64 start = program.sectors.lower;
    const qint64 end = program.sectors.upper;
    const int trackCount = int(program.tracks.size());

    qint64 valid = 0;
    std::optional<Index> previous;  // the last valid position
    std::optional<Index> candidate; // a transition waiting for the next sector to repeat it
    std::vector<Index> found;
    // Both must go together: a change may only be judged between sectors that directly follow each
    // other.
    auto reset = [&] {
        previous.reset();
        candidate.reset();
    };

    for (qint64 lower = start; lower < end; lower += blockSectors) {
        const SectorRange block(lower, std::min(lower + blockSectors, end));
        cancellation.check();

        QByteArray bytes;
        bool failed = false;
        try {
            bytes = read(block);
        } catch (const CancellationError &) {
            // Passed on ahead of the general handler, so that a cancellation is not counted as a
            // failed read.
            throw;
        } catch (const std::system_error &error) {
            if (MacCDSectorDevice::isDiscGone(error.code().value()))
                throw PosixError(error.code().value());
            failed = true;
        } catch (const std::exception &) {
            failed = true;
        }
        if (failed) {
            // Without any valid frame so far, a failing read is taken to mean that the drive
            // cannot deliver subchannel data. Later on it is only a gap.
            if (valid == 0)
                break;
            reset();
            continue;
        }
        // With another length the bytes cannot be assigned to sectors reliably.
        if (bytes.size() != block.count() * rawBytes)
            break;

        for (qint64 i = 0; i < block.count(); ++i) {
            const qint64 s = block.lower + i;
            const auto p = position(QByteArrayView(bytes.constData() + i * rawBytes, rawBytes), s);
            if (!p || p->track > trackCount) {
                reset();
                continue;
            }
            ++valid;
            // This must run before the state below is updated. If sector 1000 is the first with
            // track 2, index 0, it becomes the candidate; sector 1001 repeating it records 1000,
            // the sector of the change.
            if (candidate && candidate->sector == s - 1 && candidate->track == p->track &&
                candidate->number == p->number)
                found.push_back(*candidate);
            if (!previous) {
                // The first valid sector after a gap only sets the reference: where its index
                // began was not seen.
                previous = p;
                candidate.reset();
                continue;
            }
            const CDAudioProgram::Track *track = trackNumbered(program, p->track);
            if (track && p->number == 0 && p->track == previous->track + 1 && s < track->sectors.lower &&
                previous->number > 0) {
                // A pause lies before its track's start in the table of contents. Track 1 never
                // gets one here, since the previous position would have to name track 0, which
                // position() rejects.
                candidate = Index{p->track, 0, s};
            } else if (track && p->track == previous->track && previous->number > 0 &&
                       p->number == previous->number + 1 && s > track->sectors.lower && s < track->sectors.upper) {
                // Going from index 0 to 1 does not get here, as the previous number must be above
                // 0; index 1 is already known as the track's start.
                candidate = Index{p->track, p->number, s};
            } else {
                candidate.reset();
            }
            previous = p;
        }

        // Blocks of 256 sectors reach the limit of 1,024 after the fourth.
        if (valid == 0 && block.upper - start >= giveUpSectors)
            break;
    }

    if (valid == 0)
        return {{}, unavailableStatus()};

    std::vector<Index> result;
    for (const auto &track : program.tracks) {
        std::vector<Index> mine;
        for (const Index &index : found)
            if (index.track == track.number)
                mine.push_back(index);
        const auto pause = std::find_if(mine.begin(), mine.end(), [](const Index &index) { return index.number == 0; });
        if (pause != mine.end())
            result.push_back(*pause);
        // Index k only after index k − 1 was given: a lone later index is not trusted.
        int next = 2;
        // Changes 2, 3, 5 give 2 and 3. If a gap hid the change to 2, a recorded 3 is dropped as
        // well.
        for (const Index &index : mine) {
            if (index.number == next) {
                result.push_back(index);
                ++next;
            }
        }
    }
    // The count includes pauses as well as the indexes from 2 up.
    return {result, countingStatus(qsizetype(result.size()))};
}

} // namespace tavro::CDSubchannel
