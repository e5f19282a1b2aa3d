/*
 * Lays out imaginary audio discs and writes them as mounted volumes. The FakeDisc builders compute
 * track positions, which plist() turns into the table of contents and FakeVolume::create uses to
 * write the AIFF files. Audio comes from FakeDisc::sample, a pure function of the position on the
 * disc, so the files and the PCM a test expects agree without sharing any data. Errors in writing
 * end the process through fail(), so a returned path means the file was written.
 */
#include "support/FakeVolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstdlib>

namespace tavro::test {

namespace {

// 44,100 frames a second over 75 sectors a second. At 4 bytes a frame (two 16-bit channels), a
// sector is 2,352 bytes.
constexpr qint64 framesPerSector = 588;

[[noreturn]] void fail(const QString &what) { qFatal("FakeVolume: %s", qPrintable(what)); }

void writeBytes(QFile &file, const QByteArray &bytes) {
    if (file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write ") + file.fileName());
}

// Builds the 54 bytes that precede the samples. AIFF is big-endian throughout, and its sizes are
// 32-bit, which bounds the frame count.
QByteArray aiffHeader(qint64 frameCount) {
    const quint32 dataBytes = quint32(frameCount * 4);
    QByteArray header;
    auto be32 = [&](quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        header.append(b, 4);
    };
    auto be16 = [&](quint16 v) {
        char b[2];
        qToBigEndian(v, b);
        header.append(b, 2);
    };
    header.append("FORM");
    // The size leaves out the 8 bytes of "FORM" and the size itself: form type, the COMM chunk,
    // then the SSND chunk. For one sector, dataBytes is 2,352 and this gives 4 + 26 + 2,368 =
    // 2,398, for a file of 2,406 bytes.
    be32(4 + (8 + 18) + (8 + 8 + dataBytes));
    header.append("AIFF");
    header.append("COMM");
    // Counts the fields that follow: 2 bytes of channels, 4 of frame count, 2 of sample size and
    // 10 of sample rate. The rate is appended with an explicit length because it contains zero
    // bytes.
    be32(18);
    be16(2);
    be32(quint32(frameCount));
    be16(16);
    // 44,100 as an 80-bit IEEE extended number.
    header.append("\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 10);
    header.append("SSND");
    // The chunk's size includes the two 4-byte fields ahead of the samples.
    be32(8 + dataBytes);
    be32(0); // offset
    be32(0); // block size
    return header;
}

plist_t integer(qint64 value) { return plist_new_uint(quint64(value)); }

} // namespace

FakeDisc FakeDisc::audio(const std::vector<qint64> &sectors, qint64 pregap) {
    FakeSession session;
    // For audio({300, 450}), track 1 starts at 150, track 2 at 450, and the lead-out is 900. A
    // pregap of 32 moves all three up by 32.
    qint64 start = 150 + pregap;
    qint64 number = 1;
    for (qint64 length : sectors) {
        session.tracks.push_back(FakeTrack{number++, start, length, false, std::nullopt, true, std::nullopt});
        start += length;
    }
    session.leadout = start;
    return FakeDisc{{session}};
}

FakeDisc FakeDisc::enhanced(const std::vector<qint64> &sectors, qint64 dataSectors) {
    FakeDisc disc = audio(sectors);
    FakeSession data;
    // With audio lengths {300, 450} the first lead-out is 900, so the data track starts at 12,300.
    // Its writeFile is false, as a data track has no AIFF file.
    const qint64 start = disc.sessions[0].leadout + sessionGap;
    data.tracks.push_back(FakeTrack{qint64(sectors.size()) + 1, start, dataSectors, true, std::nullopt, false, std::nullopt});
    data.leadout = start + dataSectors;
    disc.sessions.push_back(data);
    return disc;
}

FakeDisc FakeDisc::mixedMode(qint64 dataSectors, const std::vector<qint64> &sectors) {
    FakeSession session;
    session.tracks.push_back(FakeTrack{1, 150, dataSectors, true, std::nullopt, false, std::nullopt});
    // Audio follows the data without a gap: mixedMode(1000, {300}) puts track 2 at 1,150 and the
    // lead-out at 1,450.
    qint64 start = 150 + dataSectors;
    qint64 number = 2;
    for (qint64 length : sectors) {
        session.tracks.push_back(FakeTrack{number++, start, length, false, std::nullopt, true, std::nullopt});
        start += length;
    }
    session.leadout = start;
    return FakeDisc{{session}};
}

// The pointer leads into the sessions' vectors, so adding or removing tracks or sessions can leave
// it dangling.
const FakeTrack *FakeDisc::track(qint64 number) const {
    for (const auto &session : sessions)
        for (const auto &track : session.tracks)
            if (track.number == number)
                return &track;
    return nullptr;
}

FakeTrack *FakeDisc::track(qint64 number) {
    // Casting const away is valid here because this overload is only called on a non-const disc.
    return const_cast<FakeTrack *>(std::as_const(*this).track(number));
}

// Returns copies: changing them does not change the disc.
std::vector<FakeTrack> FakeDisc::audioTracks() const {
    std::vector<FakeTrack> result;
    for (const auto &session : sessions)
        for (const auto &track : session.tracks)
            if (!track.data)
                result.push_back(track);
    return result;
}

// Setting or appending a node hands it over to its container, so freeing the root releases the
// whole tree.
plist_t FakeDisc::plist() const {
    plist_t root = plist_new_dict();
    plist_t sessionArray = plist_new_array();
    for (const auto &session : sessions) {
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "Leadout Block", integer(session.leadout));
        plist_t tracks = plist_new_array();
        for (const auto &track : session.tracks) {
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "Point", integer(track.number));
            plist_dict_set_item(entry, "Start Block", integer(track.start));
            plist_dict_set_item(entry, "Data", plist_new_bool(track.data));
            // An unset value leaves the key out, which a reader can tell from a key that says
            // false.
            if (track.preEmphasis)
                plist_dict_set_item(entry, "Pre-Emphasis Enabled", plist_new_bool(*track.preEmphasis));
            plist_array_append_item(tracks, entry);
        }
        plist_dict_set_item(dict, "Track Array", tracks);
        plist_array_append_item(sessionArray, dict);
    }
    plist_dict_set_item(root, "Sessions", sessionArray);
    return root;
}

// The edit callback changes the tree in place before it is encoded. It must not free the root,
// which is released below.
QByteArray FakeDisc::xml(const std::function<void(plist_t)> &edit) const {
    plist_t root = plist();
    if (edit)
        edit(root);
    char *text = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    // Copies the text, so that the buffer libplist allocated can be freed at once.
    QByteArray bytes(text, qsizetype(length));
    std::free(text);
    plist_free(root);
    return bytes;
}

// Works like xml(), with the same rules for edit, but gives the binary encoding.
QByteArray FakeDisc::binary(const std::function<void(plist_t)> &edit) const {
    plist_t root = plist();
    if (edit)
        edit(root);
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    QByteArray bytes(data, qsizetype(length));
    std::free(data);
    plist_free(root);
    return bytes;
}

qint16 FakeDisc::sample(qint64 frame, int channel) {
    // splitmix64 of the sample's position: every sector differs, so a shifted read never matches.
    quint64 z = quint64(frame) * 2 + quint64(channel) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the low 16 bits and reads them as a signed sample.
    return qint16(quint16(z));
}

QByteArray FakeDisc::pcm(qint64 firstFrame, qint64 frameCount) {
    // Left uninitialised because the loop fills all 4 bytes of each frame.
    QByteArray bytes(frameCount * 4, Qt::Uninitialized);
    char *out = bytes.data();
    for (qint64 i = 0; i < frameCount; ++i) {
        qToLittleEndian(sample(firstFrame + i, 0), out);
        qToLittleEndian(sample(firstFrame + i, 1), out + 2);
        out += 4;
    }
    return bytes;
}

QByteArray FakeDisc::trackPCM(qint64 number) const {
    const FakeTrack *t = track(number);
    if (!t)
        fail(QStringLiteral("no track %1").arg(number));
    // Block 150 is logical frame 0. In audio({300, 450}), track 2 starts at block 450, so its
    // audio begins at frame 300 * 588 = 176,400 and runs for 264,600 frames.
    return pcm((t->start - 150) * framesPerSector, t->sectors * framesPerSector);
}

QByteArray FakeDisc::trackFilePCM(qint64 number) const {
    const FakeTrack *t = track(number);
    if (!t)
        fail(QStringLiteral("no track %1").arg(number));
    // Starts where trackPCM does; only the length may differ. A file longer than its track carries
    // on into the audio that follows on the disc.
    return pcm((t->start - 150) * framesPerSector, t->fileSectors.value_or(t->sectors) * framesPerSector);
}

QString writeDiscAIFF(const QString &path, qint64 firstFrame, qint64 frameCount) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("cannot create ") + path);
    writeBytes(file, aiffHeader(frameCount));
    // 150,528 frames, or 602,112 bytes, so that a long track is never held in memory whole. The
    // last chunk is cut to what remains.
    constexpr qint64 chunkFrames = 256 * framesPerSector;
    QByteArray chunk;
    for (qint64 done = 0; done < frameCount; done += chunkFrames) {
        const qint64 count = std::min(chunkFrames, frameCount - done);
        chunk.resize(count * 4);
        char *out = chunk.data();
        for (qint64 i = 0; i < count; ++i) {
            // The same samples as in pcm(), but high byte first as AIFF needs.
            qToBigEndian(FakeDisc::sample(firstFrame + done + i, 0), out);
            qToBigEndian(FakeDisc::sample(firstFrame + done + i, 1), out + 2);
            out += 4;
        }
        writeBytes(file, chunk);
    }
    return path;
}

QString writeAIFF(const QString &path, const QByteArray &littleEndianPCM) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("cannot create ") + path);
    // Bytes that do not fill a whole frame are dropped: 10 bytes give 2 frames, and 8 bytes are
    // written.
    const qint64 frames = littleEndianPCM.size() / 4;
    writeBytes(file, aiffHeader(frames));
    QByteArray swapped = littleEndianPCM.left(frames * 4);
    // Swaps the two bytes of each sample to make it big-endian. This is done on a copy, so the
    // caller's PCM stays as it was.
    for (qint64 i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    writeBytes(file, swapped);
    return path;
}

FakeVolume FakeVolume::create(const QString &path, const FakeDisc &disc, Options options) {
    if (!QDir().mkpath(path))
        fail(QStringLiteral("cannot create ") + path);
    // Made absolute, so the volume's paths hold even if the working directory changes.
    FakeVolume volume(QFileInfo(path).absoluteFilePath(), disc);
    if (options.writeTableOfContents)
        volume.writeTableOfContents(options.binary ? disc.binary() : disc.xml());
    for (const auto &track : disc.audioTracks())
        if (track.writeFile)
            writeDiscAIFF(volume.trackPath(track.number), (track.start - 150) * framesPerSector,
                          track.fileSectors.value_or(track.sectors) * framesPerSector);
    return volume;
}

QString FakeVolume::tableOfContentsPath() const { return path_ + QStringLiteral("/.TOC.plist"); }

QString FakeVolume::trackPath(qint64 number) const {
    return path_ + QStringLiteral("/%1 Audio Track.aiff").arg(number);
}

// Touches only the file: disc() still returns the layout the volume was created with.
void FakeVolume::writeTableOfContents(const QByteArray &bytes) const { writeFile(QStringLiteral(".TOC.plist"), bytes); }

// The name may contain subfolders, which are created as needed. An existing file is replaced.
QString FakeVolume::writeFile(const QString &name, const QByteArray &bytes) const {
    const QString full = path_ + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("cannot create ") + full);
    writeBytes(file, bytes);
    return full;
}

// Takes the track from the volume's own copy of the disc and ignores its writeFile flag, so it can
// also supply a file that create() left out.
QString FakeVolume::writeTrackFile(const QString &name, qint64 number) const {
    const FakeTrack *t = disc_.track(number);
    if (!t)
        fail(QStringLiteral("no track %1").arg(number));
    return writeDiscAIFF(path_ + QLatin1Char('/') + name, (t->start - 150) * framesPerSector,
                         t->fileSectors.value_or(t->sectors) * framesPerSector);
}

} // namespace tavro::test
