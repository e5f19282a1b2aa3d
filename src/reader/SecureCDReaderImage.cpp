// The sector image built from a finished extraction: its report lines, the AIFF writers that cut
// tracks and the audio before track 1 out of the scratch file, and the disc-image values.
#include "reader/SecureCDReader.h"

#include "common/Errors.h"
#include "common/SafeFile.h"
#include "common/Text.h"
#include "platform/CDTransport.h"
#include "reader/CDSubchannel.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tavro {

namespace {

using Cancellation = BlockingAudioWork::Cancellation;
using FrameWindow = SecureCDReader::FrameWindow;

constexpr qint64 framesPerSector = CDSector::framesPerSector;
// One frame is a 16-bit left and a 16-bit right sample, the same layout aiffHeader() declares with
// 2 channels of 16 bits.
constexpr qint64 frameBytes = 4;

// Overwrites size bytes in place, most significant first, so bytes must already reach at + size.
// The value 18 with size 4 becomes 00 00 00 12 in hex. Higher bits that don't fit are dropped
// without an error; writeAIFF() checks its frame count first for that reason.
void putBigEndian(QByteArray &bytes, qsizetype at, quint64 value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + i] = char((value >> (8 * (size - 1 - i))) & 0xFF);
}

// One zeroed buffer of at most aiffPieceBytes serves every round, so a long silence costs no more
// memory than one piece. A size of 0 writes nothing.
void writeSilence(int fd, qint64 size) {
    const QByteArray zeros(qsizetype(std::min(size, SecureCDReader::aiffPieceBytes)), '\0');
    while (size > 0) {
        const qint64 piece = std::min<qint64>(size, zeros.size());
        SafeFile::writeAll(fd, zeros.constData(), piece);
        size -= piece;
    }
}

// The parameters are values because this is a coroutine: its frame must own them once the caller's
// own objects are gone.
Task<void> writeTrackOf(CDAudioProgram program, qint64 correction, FrameWindow available, qint64 storedStart,
                        QString scratchFile, int number, QString output, CancellationToken token) {
    // Looked up by track number, not by place in the list, so numbering that doesn't start at 1
    // still finds the right track.
    const auto track = std::find_if(program.tracks.begin(), program.tracks.end(),
                                    [number](const CDAudioProgram::Track &t) { return t.number == number; });
    if (track == program.tracks.end())
        throw PosixError(EINVAL);
    // Both ends move by the correction, so the length stays the same and adjoining tracks still
    // meet without a gap or overlap. At 588 frames a sector, sectors 100 to 200 with a correction
    // of +30 become frames 58,830 to 117,630, still 58,800 frames. The window may reach past what
    // was read; writeAIFF() fills that part with silence.
    const FrameWindow wanted{track->sectors.lower * framesPerSector + correction,
                             track->sectors.upper * framesPerSector + correction};
    auto job = [wanted, available, storedStart, scratchFile, output](Cancellation &cancellation) {
        SecureCDReader::writeAIFF(wanted, available, storedStart, scratchFile, output, cancellation);
    };
    auto writing = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
    co_await std::move(writing);
}

// Takes a window that is already shifted, unlike writeTrackOf(), which works it out from the
// track's sectors.
Task<void> writePregapOf(FrameWindow wanted, FrameWindow available, QString scratchFile, QString output,
                         CancellationToken token) {
    // The scratch file starts at sector 0 whenever the audio before track 1 was captured.
    auto job = [wanted, available, scratchFile, output](Cancellation &cancellation) {
        SecureCDReader::writeAIFF(wanted, available, 0, scratchFile, output, cancellation);
    };
    auto writing = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
    co_await std::move(writing);
}

// Takes the reader and the extraction by value: sectorImage() is an ordinary method that passes a
// copy of *this, so the work can go on after the reader object it was called on is gone.
Task<AudioCDRip::SectorImage> sectorImageOf(SecureCDReader reader, SecureCDReader::Extraction x,
                                            SecureCDReader::ReadSubchannel readSubchannel,
                                            AudioCDRip::ProgressCallback progress, CancellationToken token) {
    const FrameWindow available = SecureCDReader::availableFrames(x);
    const qint64 c = x.correction;

    AudioCDRip::SectorImage image;
    image.scratchFile = x.scratchFile;
    image.verification = reader.reportLines(x);
    {
        // Copied into locals so that the closure holds just what a later write needs and stays
        // usable after this coroutine has ended.
        const CDAudioProgram program = reader.program;
        const qint64 storedStart = x.base;
        const QString scratchFile = x.scratchFile;
        // The closure isn't a coroutine itself. It hands copies of its captures to writeTrackOf(),
        // so a running write doesn't depend on the closure staying alive.
        image.writeTrack = [program, c, available, storedStart, scratchFile](int number, QString output,
                                                                            CancellationToken writeToken) {
            return writeTrackOf(program, c, available, storedStart, scratchFile, number, std::move(output),
                                std::move(writeToken));
        };
    }
    // Without an archive the image still has its report lines and track writer, but no archiving
    // progress is reported and no subchannel is scanned.
    if (!x.includeArchive)
        co_return image;

    // The callback may be empty. When there is one, its task is awaited before the scan starts, so
    // the new phase is reported ahead of the slow work.
    if (progress) {
        const AudioCDRip::Progress report{AudioCDRip::Progress::Phase::archiving, 0, 0,
                                          int(reader.program.tracks.size()), 1.0};
        auto reporting = progress(report);
        co_await std::move(reporting);
    }

    AudioCDRip::SectorImage::Archive archive;
    const qint64 start = reader.program.sectors.lower;
    archive.firstTrackSector = start;
    // Without a subchannel reader the indexes keep their default and the status says so with a
    // fixed text, so the archive is still built.
    if (readSubchannel) {
        const CDAudioProgram program = reader.program;
        auto job = [program, readSubchannel](Cancellation &cancellation) {
            return CDSubchannel::indexes(program, readSubchannel, cancellation);
        };
        auto scanning = BlockingAudioWork::run(BlockingAudioWork::disc(), token, job);
        CDSubchannel::Scan scan = co_await std::move(scanning);
        archive.indexes = std::move(scan.indexes);
        archive.subchannelStatus = std::move(scan.status);
    } else {
        archive.subchannelStatus = SecureCDReader::noSubchannelStatus;
    }

    if (x.pregapCaptured) {
        // With track 1 at sector 150 this is 150 * 588 = 88,200 frames. A correction of -30 then
        // gives a padding of 30 and one of +30 gives 0. With track 1 at sector 2 there are 1,176
        // frames, and a correction of -2,000 is capped at a padding of 1,176.
        const qint64 pregapFrames = start * framesPerSector;
        // The frames the correction wants from before the disc's first sample are silence, but
        // never more than the pregap file holds (track 1 may start only a few sectors in).
        archive.pregapPadding = std::min(std::max<qint64>(0, -c), pregapFrames);
        // As long as the pregap itself and ending at the shifted start of the program. For 88,200
        // frames and a correction of -30 it runs from -30 to 88,170, and writeAIFF() puts 30
        // silent frames first, which matches pregapPadding.
        const FrameWindow wanted{c, pregapFrames + c};
        const QString scratchFile = x.scratchFile;
        archive.writePregap = [wanted, available, scratchFile](QString output, CancellationToken writeToken) {
            return writePregapOf(wanted, available, scratchFile, std::move(output), std::move(writeToken));
        };
    }
    image.archive = std::move(archive);
    co_return image;
}

} // namespace

Task<AudioCDRip::SectorImage> SecureCDReader::sectorImage(Extraction extraction, ReadSubchannel readSubchannel,
                                                          AudioCDRip::ProgressCallback progress,
                                                          CancellationToken token) const {
    return sectorImageOf(*this, std::move(extraction), std::move(readSubchannel), std::move(progress),
                         std::move(token));
}

// Turns sectors into frames, the unit of the wanted windows. A captured pregap moves the lower end
// to 0, so the frames before track 1 count as readable and aren't replaced by silence.
SecureCDReader::FrameWindow SecureCDReader::availableFrames(const Extraction &extraction) {
    return {extraction.pregapCaptured ? 0 : extraction.available.lower * framesPerSector,
            extraction.available.upper * framesPerSector};
}

// Splits at white space and joins the words with single spaces, so "  DVD   RW " becomes "DVD RW"
// and a line break in the name can't split the report line. A name without any words is reported
// as "Unknown".
QString SecureCDReader::reportedDriveName(const QString &name) {
    QStringList words;
    std::vector<char32_t> word;
    for (const char32_t c : Text::codePoints(name)) {
        if (Text::isWhiteSpaceOrNewline(c)) {
            // Empty after leading white space or within a run of it; skipping it keeps double
            // spaces out of the result.
            if (!word.empty())
                words << Text::fromCodePoints(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // The last word has no white space after it to end it in the loop.
    if (!word.empty())
        words << Text::fromCodePoints(word);
    return words.isEmpty() ? QStringLiteral("Unknown") : words.join(QLatin1Char(' '));
}

// The read method has to stay the first line, since repeatsNote() looks only there.
QStringList SecureCDReader::reportLines(const Extraction &extraction) const {
    const FrameWindow available = availableFrames(extraction);
    // Frames wanted from outside the readable range, counted per side and never negative. If
    // reading starts at frame 0 and the wanted start is -30, 30 frames are reported at the start.
    const qint64 leadSilence = std::max<qint64>(0, available.lower - extraction.wantedStart);
    const qint64 trailSilence = std::max<qint64>(0, extraction.wantedEnd - available.upper);

    QStringList lines;
    lines << readMethodLine(extraction.repeats);
    lines << QStringLiteral("Drive: ") + reportedDriveName(driveName);
    lines << QStringLiteral("C2 flags: %1. Sectors recovered by targeted rereads: %2.")
                 .arg(usesC2 ? QStringLiteral("checked alongside repeated reads") : QStringLiteral("unavailable"))
                 .arg(extraction.confirmed);
    if (correction)
        lines << QStringLiteral("Read-offset correction (drive profile): %1 stereo sample frames.")
                     .arg(extraction.correction);
    else
        lines << QStringLiteral("Read-offset correction unavailable for this drive; original alignment kept.");
    lines << QStringLiteral("Unavailable disc-edge samples filled with silence: %1 at the start, %2 at the end.")
                 .arg(leadSilence)
                 .arg(trailSilence);
    lines << QStringLiteral("Decoded FLAC samples compared to the verified sector audio.");
    const qint64 displacement = displacementSectors(bufferSectors(extraction.bufferKilobytes));
    // The figures that made the disc short, not a guess at the cache: the line below gives the
    // cache the drive states.
    if (extraction.shortDisc)
        lines << QStringLiteral("Short disc: the audio area (%1 sectors) is no longer than one cache displacement (%2 sectors).")
                     .arg((extraction.wantedEnd - extraction.wantedStart) / framesPerSector)
                     .arg(displacement);
    // What the first line rests on: a drive that states too small a buffer defeats the displacement.
    if (extraction.bufferKilobytes)
        lines << QStringLiteral("Drive cache: %1 KB as stated by the drive; each cache displacement reads up to %2 sectors.")
                     .arg(*extraction.bufferKilobytes)
                     .arg(displacement);
    return lines;
}

namespace {
// These texts are written by readMethodLine() and recognised by repeatsNote() through exact
// comparison. Changing even a comma makes a report with the former wording lose its note, unless
// that wording is kept as a further constant, as with earlierCacheLine.
const QString independentLine =
    QStringLiteral("Read method: secure CD-DA sector reads; two separate passes with targeted retries.");
const QString discTooShortLine = QStringLiteral(
    "Read method: secure CD-DA sector reads; the disc is too short to clear the drive cache between repeated reads, "
    "so they may not have been independent.");
const QString cacheMayHoldDiscLine = QStringLiteral(
    "Read method: secure CD-DA sector reads; the drive cache may hold the whole disc, so repeated reads may not have "
    "been independent.");
const QString readErrorsLine = QStringLiteral(
    "Read method: secure CD-DA sector reads; read errors kept the drive cache from being cleared between repeated "
    "reads, so they may not have been independent.");
const QString cacheUnknownLine = QStringLiteral(
    "Read method: secure CD-DA sector reads; the drive did not state its cache size, so repeated reads may not have "
    "been independent.");
// Written by earlier versions for every case but the unstated cache; their reports keep their note.
const QString earlierCacheLine = QStringLiteral(
    "Read method: secure CD-DA sector reads; the drive cache holds the whole disc, so repeated reads could not be "
    "independent.");
} // namespace

QString SecureCDReader::readMethodLine(Repeats repeats) {
    switch (repeats) {
    case Repeats::independent:
        return independentLine;
    case Repeats::discTooShort:
        return discTooShortLine;
    case Repeats::cacheMayHoldDisc:
        return cacheMayHoldDiscLine;
    case Repeats::readErrors:
        return readErrorsLine;
    case Repeats::cacheUnknown:
        return cacheUnknownLine;
    }
    return independentLine;
}

// Turns the first report line back into a short note for the reader of the report. An empty
// report, the independent line and any unknown text give no note.
std::optional<QString> SecureCDReader::repeatsNote(const QStringList &verification) {
    if (verification.isEmpty())
        return std::nullopt;
    const QString &line = verification.first();
    const QString mayNot = QStringLiteral(", so repeat reads may not have been independent.");
    if (line == discTooShortLine)
        return QStringLiteral("The disc is too short to clear the drive cache") + mayNot;
    if (line == cacheMayHoldDiscLine)
        return QStringLiteral("The drive cache may hold the whole disc") + mayNot;
    if (line == readErrorsLine)
        return QStringLiteral("Read errors kept the drive cache from being cleared") + mayNot;
    if (line == cacheUnknownLine)
        return QStringLiteral("The drive didn’t state its cache size") + mayNot;
    if (line == earlierCacheLine)
        return QStringLiteral("The drive cache held the whole disc, so repeat reads weren’t independent.");
    return std::nullopt;
}

// The 54 bytes are 12 for FORM, 26 for COMM and 16 for the start of SSND; the samples follow
// directly. A frame is 4 bytes, so the sound data has an even length and needs no pad byte.
QByteArray SecureCDReader::aiffHeader(qint64 frames) {
    QByteArray header(54, '\0');
    header.replace(0, 4, "FORM");
    // Chunk sizes leave out their own 8-byte id and size, hence 54 - 8 = 46 plus the samples. For
    // 588 frames that is 46 + 2,352 = 2,398, and the SSND size below is 8 + 2,352 = 2,360.
    putBigEndian(header, 4, quint64(46 + frameBytes * frames), 4);
    header.replace(8, 4, "AIFF");
    header.replace(12, 4, "COMM");
    // COMM's 18 bytes are channels (2), frame count (4), bits per sample (2) and sample rate (10).
    putBigEndian(header, 16, 18, 4);
    putBigEndian(header, 20, 2, 2);
    putBigEndian(header, 22, quint64(frames), 4);
    putBigEndian(header, 26, 16, 2);
    // 44,100 as an 80-bit extended float.
    static const char rate[10] = {0x40, 0x0E, char(0xAC), 0x44, 0, 0, 0, 0, 0, 0};
    header.replace(28, 10, QByteArray(rate, 10));
    header.replace(38, 4, "SSND");
    putBigEndian(header, 42, quint64(8 + frameBytes * frames), 4);
    // Offset and block size (bytes 46 to 53) stay 0.
    return header;
}

// Splits the wanted window into leading silence, a copied stretch and trailing silence. The three
// always add up to n, so the header can be written first with its final sizes.
void SecureCDReader::writeAIFF(FrameWindow wanted, FrameWindow available, qint64 storedStart,
                               const QString &scratchFile, const QString &output, const Cancellation &cancellation) {
    const qint64 n = wanted.count();
    // The FORM size must fit in 32 bits, which allows at most 1,073,741,812 frames. An empty
    // window is accepted and gives a file with just the header.
    if (n < 0 || 46 + frameBytes * n >= (qint64(1) << 32))
        throw PosixError(EINVAL);
    // For a window from -30 to 570 and audio from 0 to 588,000, n is 600, lead 30, trail 0 and
    // copy 570.
    const qint64 lead = std::clamp<qint64>(available.lower - wanted.lower, 0, n);
    const qint64 rest = n - lead;
    // Limited to what lead left over, so copy can't go negative even when the window lies wholly
    // outside the audio.
    const qint64 trail = std::clamp<qint64>(wanted.upper - available.upper, 0, rest);
    const qint64 copy = rest - trail;
    // Position in the scratch file, whose first frame belongs to sector storedStart. If that is
    // 100, frame 58,830 lies at 58,830 - 58,800 = 30, or byte 120. It means nothing when copy is
    // 0, so a negative value is refused only when there is something to copy.
    const qint64 copyStart = wanted.lower + lead - storedStart * framesPerSector;
    if (copy > 0 && copyStart < 0)
        throw PosixError(EINVAL);

    FileDescriptor out = SafeFile::createExclusive(output);
    SafeFile::writeAll(out.get(), aiffHeader(n));
    const FileDescriptor source(::open(QFile::encodeName(scratchFile).constData(), O_RDONLY | O_CLOEXEC));
    if (!source.isValid())
        throw PosixError(errno);

    if (lead > 0)
        writeSilence(out.get(), lead * frameBytes);
    if (copy > 0) {
        // Sets the position once; the loop then reads on from there in sequence.
        if (::lseek(source.get(), off_t(copyStart * frameBytes), SEEK_SET) < 0)
            throw PosixError(errno);
        QByteArray piece(qsizetype(std::min(copy * frameBytes, aiffPieceBytes)), Qt::Uninitialized);
        for (qint64 remaining = copy * frameBytes; remaining > 0;) {
            // Checked before each piece, so a cancelled write stops after at most one more piece.
            cancellation.check();
            // A scratch file that ends too early gives nothing here while bytes are still due.
            // That must be an error, because the header already promises n frames.
            const qint64 got = SafeFile::readFully(source.get(), piece.data(), std::min(remaining, aiffPieceBytes));
            if (got <= 0)
                throw PosixError(EIO);
            SafeFile::writeAll(out.get(), piece.constData(), got);
            remaining -= got;
        }
    }
    if (trail > 0)
        writeSilence(out.get(), trail * frameBytes);

    // Closed by hand because a file system may report a failed write only at close. release()
    // gives up ownership first, so the destructor doesn't close the same descriptor again.
    if (::close(out.release()) != 0)
        throw PosixError(errno);
}

} // namespace tavro
