/*
 * Presents an audio CD as files that are computed when asked for: one AIFF file per audio track
 * and a property list of the table of contents. CDDAVolume::make picks the tracks that get a file,
 * fixes their sector ranges and builds the list once. CDDAVolume::read then maps a byte range of a
 * track file onto the generated header and the disc's sectors, which it fetches through the
 * caller's SectorReader and converts to AIFF byte order. Failures come back as negative errno
 * values, so a result of zero or more is a byte count.
 */
#include "cddafs/CDDAVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

namespace tavro {

namespace {

// Block numbers of ".TOC.plist" count the two seconds before the program area.
constexpr qint64 blockOffset = 150;

// AIFF stores numbers with the high byte first; shifting gives that on a host of either byte
// order. 18 becomes 00 00 00 12.
void appendBE32(QByteArray &bytes, quint32 value) {
    const char b[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    bytes.append(b, 4);
}

void appendBE16(QByteArray &bytes, quint16 value) {
    const char b[2] = {char(value >> 8), char(value)};
    bytes.append(b, 2);
}

} // namespace

// A frame is one 16-bit sample for each of two channels, 4 bytes. One sector of 588 frames gives
// 2352 data bytes, a FORM size of 46 + 2352 = 2398 and an SSND size of 2360. The fields appended
// add up to 54 bytes, which headerBytes must match because read copies by that length. The 32-bit
// sizes cannot wrap for files from make, which leaves out longer tracks.
QByteArray CDDAVolume::aiffHeader(qint64 frames) {
    const quint32 dataBytes = quint32(frames * 4);
    QByteArray header;
    header.reserve(headerBytes);
    header.append("FORM");
    // A chunk size leaves out the chunk's own 8 bytes of name and size.
    appendBE32(header, quint32(headerBytes - 8) + dataBytes);
    header.append("AIFF");
    header.append("COMM");
    appendBE32(header, 18);
    appendBE16(header, 2);
    appendBE32(header, quint32(frames));
    appendBE16(header, 16);
    // 44,100 as an 80-bit IEEE extended number.
    header.append("\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 10);
    header.append("SSND");
    // The 8 counts the offset and block size fields that stand before the samples.
    appendBE32(header, 8 + dataBytes);
    appendBE32(header, 0); // offset
    appendBE32(header, 0); // block size
    return header;
}

QByteArray CDDAVolume::tableOfContentsPlist(const CDTableOfContents &toc) {
    QByteArray xml;
    auto line = [&xml](int depth, const QByteArray &text) {
        xml.append(QByteArray(depth, '\t'));
        xml.append(text);
        xml.append('\n');
    };
    auto integer = [](qint64 value) { return "<integer>" + QByteArray::number(value) + "</integer>"; };
    auto boolean = [](bool value) { return QByteArray(value ? "<true/>" : "<false/>"); };

    line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    line(0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    line(0, R"(<plist version="1.0">)");
    line(0, "<dict>");
    line(1, "<key>Sessions</key>");
    line(1, "<array>");
    // Lists the whole table of contents, including data tracks and others for which make creates
    // no file. A track starting at sector 0 gets Start Block 150.
    for (const auto &session : toc.sessions) {
        line(2, "<dict>");
        line(3, "<key>Leadout Block</key>");
        line(3, integer(session.leadOut + blockOffset));
        line(3, "<key>Track Array</key>");
        line(3, "<array>");
        for (const auto &track : session.tracks) {
            line(4, "<dict>");
            line(5, "<key>Data</key>");
            line(5, boolean(track.data));
            line(5, "<key>Point</key>");
            line(5, integer(track.number));
            line(5, "<key>Pre-Emphasis Enabled</key>");
            line(5, boolean(track.preEmphasis));
            line(5, "<key>Start Block</key>");
            line(5, integer(track.start + blockOffset));
            line(4, "</dict>");
        }
        line(3, "</array>");
        line(2, "</dict>");
    }
    line(1, "</array>");
    line(0, "</dict>");
    line(0, "</plist>");
    return xml;
}

std::optional<CDDAVolume> CDDAVolume::make(const CDTableOfContents &toc) {
    // A track file must fit the 32-bit sizes of an AIFF header.
    constexpr qint64 maxSectors = (qint64(std::numeric_limits<quint32>::max()) - headerBytes) / CDSector::audioBytes;
    // Keyed by track number, so the files come out in ascending order whatever the order on the
    // disc, and a number that occurs again replaces the earlier file.
    std::map<int, File> byNumber;
    for (const auto &session : toc.sessions) {
        std::vector<CDTableOfContents::Track> sorted = session.tracks;
        // A track ends where the next one starts, so the order must be by position. With starts 0
        // and 15000 and a lead-out of 30000, the ranges are 0 to 15000 and 15000 to 30000.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return a.start < b.start; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const auto &track = sorted[i];
            // Data tracks are skipped only after sorting, so that their start still ends the audio
            // track before them.
            if (track.data || track.number < 1 || track.number > 99)
                continue;
            const qint64 end = i + 1 < sorted.size() ? sorted[i + 1].start : session.leadOut;
            // The same rule as the durations of the reader: a track without a length has no file.
            if (track.start < 0 || track.start >= end || end - track.start > maxSectors)
                continue;
            byNumber[track.number] = File{QStringLiteral("%1 Audio Track.aiff").arg(track.number), track.number,
                                          SectorRange(track.start, end)};
        }
    }
    if (byNumber.empty())
        return std::nullopt;
    CDDAVolume volume;
    volume.plist_ = tableOfContentsPlist(toc);
    for (auto &[number, file] : byNumber)
        volume.files_.push_back(std::move(file));
    return volume;
}

qint64 CDDAVolume::read(const File &file, qint64 offset, qint64 size, char *out, const SectorReader &readSectors) {
    if (offset < 0 || size < 0)
        return -EINVAL;
    // Compares against file.size() - size first, so that offset + size is never computed where it
    // could overflow. In a file of 2406 bytes, 100 bytes asked for at 2400 end at 2406 and give 6.
    const qint64 end = std::min(file.size(), offset > file.size() - size ? file.size() : offset + size);
    if (offset >= end)
        return 0;
    qint64 pos = offset;
    char *to = out;
    if (pos < headerBytes) {
        const QByteArray header = aiffHeader(file.frames());
        const qint64 take = std::min(end, headerBytes) - pos;
        std::memcpy(to, header.constData() + pos, std::size_t(take));
        to += take;
        pos += take;
    }
    // A range that lies within the header is answered without reading a sector.
    if (pos >= end)
        return end - offset;

    const qint64 dataStart = pos - headerBytes;
    const qint64 dataEnd = end - headerBytes;
    // The first sector rounds down and the end rounds up. Bytes 2000 to 2999 of the file are audio
    // bytes 1946 to 2945, which takes sectors 0 and 1.
    const qint64 firstSector = dataStart / CDSector::audioBytes;
    const qint64 endSector = (dataEnd + CDSector::audioBytes - 1) / CDSector::audioBytes;
    // Page-aligned, so that the drive's transfer is mapped into it rather than copied (CDTransport.h).
    PageAlignedBuffer buffer(std::size_t(std::min(maxSectorsPerRead, endSector - firstSector)) * CDSector::audioBytes);
    for (qint64 sector = firstSector; sector < endSector;) {
        const qint64 count = std::min(maxSectorsPerRead, endSector - sector);
        const std::size_t bytes = std::size_t(count) * CDSector::audioBytes;
        // The buffer still holds the previous chunk: a sector reported read but never written
        // would serve that audio, so each chunk starts from the pattern that tells it.
        const std::span<std::byte> chunk = buffer.span().first(bytes);
        fillUnfilledPattern(chunk, CDReadArea::audio);
        // A value that is not a positive errno becomes EIO, since negating a negative one would
        // look like a byte count. An error in a later chunk fails the whole read, even though
        // earlier chunks were already copied.
        if (const int error = readSectors(file.sectors.lower + sector, count, buffer.data()))
            return -(error > 0 ? error : EIO);
        // Must come before the swap, which reorders the bytes the pattern is looked for in.
        if (holdsUnfilledSector(chunk, CDReadArea::audio))
            return -EIO;
        swapBytePairs(buffer.data(), bytes); // little-endian from the drive, big-endian in AIFF
        const qint64 chunkStart = sector * CDSector::audioBytes;
        // Trims whole sectors to the bytes asked for: from is above 0 only in the first chunk, and
        // until falls short of the chunk's end only in the last.
        const qint64 from = std::max(dataStart, chunkStart) - chunkStart;
        const qint64 until = std::min(dataEnd, chunkStart + qint64(bytes)) - chunkStart;
        std::memcpy(to, buffer.data() + from, std::size_t(until - from));
        to += until - from;
        sector += count;
    }
    return end - offset;
}

} // namespace tavro
