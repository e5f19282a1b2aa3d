// The reader entry: decides whether the inserted disc can be read raw from its drive and, if so,
// hands the album writer the secure extraction.
#include "reader/MacCDSectorDevice.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "model/InspectorDiscSource.h"
#include "reader/CDDriveOffset.h"
#include "rip/AiffReader.h"

#include <QtEndian>

#include <algorithm>

namespace tavro::MacCDSectorDevice {

namespace {

constexpr qint64 probeSectors = 2;
constexpr qint64 probeFrames = probeSectors * CDSector::framesPerSector;
// A track shorter than this has no room for the three sample positions.
constexpr qint64 shortestProbedTrack = 17;
constexpr std::size_t probedTracks = 3;

// The file's samples at a sector of the track as little-endian bytes, or none when they cannot be
// read in full.
std::optional<QByteArray> fileSamples(AiffReader &file, qint64 sector) {
    std::vector<std::int16_t> samples(std::size_t(probeFrames) * 2);
    try {
        file.seek(sector * CDSector::framesPerSector);
        if (file.read(samples.data(), probeFrames) < probeFrames)
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    QByteArray bytes(qsizetype(samples.size()) * 2, Qt::Uninitialized);
    qToLittleEndian<std::int16_t>(samples.data(), qsizetype(samples.size()), bytes.data());
    return bytes;
}

std::optional<Probe> probe(const AudioCDIdentity &identity, const CDAudioProgram &program,
                           const std::vector<LocalTrack> &tracks, const BlockingAudioWork::Cancellation &cancellation) {
    cancellation.check();
    if (!InspectorDiscSource::isAudioCDVolume(identity.volume))
        return std::nullopt;
    // Another disc may have been mounted there since the caller read the table of contents.
    try {
        if (Digest::sha256(InspectorDiscSource::readTableOfContents(identity.volume)) != identity.tableOfContents)
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    auto device = Device::open(identity.volume);
    if (!device)
        return std::nullopt;
    const auto format = findFormat(*device, program, tracks, cancellation);
    if (!format)
        return std::nullopt;
    return Probe{std::move(*device), *format};
}

// The extraction of a disc the probe found changed or gone: it fails as a read of it would.
Task<std::optional<AudioCDRip::SectorImage>> lostDisc(int code) {
    throw PosixError(code);
    co_return std::nullopt;
}

Task<std::optional<AudioCDRip::SectorImage>> extraction(SecureCDReader reader, SecureCDReader::ReadSubchannel readSubchannel,
                                                        bool includeArchive, QString folder,
                                                        AudioCDRip::ProgressCallback progress, CancellationToken token) {
    auto extracting = reader.extract(std::move(folder), includeArchive, std::move(readSubchannel), std::move(progress),
                                     std::move(token));
    AudioCDRip::SectorImage image = co_await extracting;
    co_return std::optional<AudioCDRip::SectorImage>(std::move(image));
}

} // namespace

std::optional<Format> findFormat(const Device &device, const CDAudioProgram &program, const std::vector<LocalTrack> &tracks,
                                 const BlockingAudioWork::Cancellation &cancellation) {
    struct Pair {
        SectorRange sectors;
        QString file;
    };
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < std::min(program.tracks.size(), tracks.size()); ++i)
        pairs.push_back({program.tracks[i].sectors, tracks[i].url});
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair &a, const Pair &b) { return a.sectors.count() > b.sectors.count(); });
    pairs.resize(std::min(pairs.size(), probedTracks));

    for (const Pair &pair : pairs) {
        const qint64 n = pair.sectors.count();
        if (n < shortestProbedTrack)
            continue;
        std::optional<AiffReader> file;
        try {
            file.emplace(pair.file);
        } catch (const std::exception &) {
            continue;
        }
        const AiffReader::Format &format = file->format();
        if (!format.isCDAudio16() || format.channels != 2 || format.sampleRate != 44100)
            continue;
        for (const qint64 t : {n / 4, n / 2, (3 * n) / 4}) {
            cancellation.check();
            const auto reference = fileSamples(*file, t);
            if (!reference)
                continue;
            const QByteArray swappedReference = swapped(*reference);
            // Silence and other palindromic samples cannot tell the byte order.
            if (*reference == swappedReference)
                continue;
            const SectorRange sectors(pair.sectors.lower + t, pair.sectors.lower + t + probeSectors);
            QByteArray raw;
            try {
                raw = device.transfer(sectors, false);
            } catch (const PosixError &error) {
                if (isDiscGone(error.code()))
                    throw;
                continue;
            } catch (const std::exception &) {
                continue;
            }
            Format decided;
            if (raw == *reference)
                decided.swap = true;
            else if (raw == swappedReference)
                decided.swap = false;
            else
                continue;
            // A drive that ignores the C2 request, or shifts the audio with it, is read without.
            try {
                QByteArray audio;
                for (const SecureCDReader::Sector &sector : device.read(sectors, true, false))
                    audio += sector.audio;
                decided.c2 = audio == raw;
            } catch (const PosixError &error) {
                if (isDiscGone(error.code()))
                    throw;
                decided.c2 = false;
            } catch (const std::exception &) {
                decided.c2 = false;
            }
            return decided;
        }
    }
    return std::nullopt;
}

Task<std::optional<AudioCDRip::ReadSectors>> reader(AudioCDRip rip, std::optional<QByteArray> tableOfContents,
                                                    bool includeArchive, CancellationToken token) {
    if (!tableOfContents || Digest::sha256(*tableOfContents) != rip.disc.id.tableOfContents)
        co_return std::nullopt;
    const auto program = CDAudioProgram::make(*tableOfContents, rip.tracks);
    if (!program)
        co_return std::nullopt;

    auto probing = [identity = rip.disc.id, program = *program,
                    tracks = rip.tracks](BlockingAudioWork::Cancellation &cancellation) {
        return probe(identity, program, tracks, cancellation);
    };
    auto probeTask = BlockingAudioWork::run(BlockingAudioWork::disc(), token, std::move(probing));
    std::optional<Probe> probed;
    int lost = 0;
    try {
        probed = co_await probeTask;
    } catch (const PosixError &error) {
        if (!isDiscGone(error.code()))
            throw;
        lost = error.code();
    }
    // A probe that finished after the rip was cancelled must not start a drive read.
    token.check();
    // The disc changed or went while it was probed: neither its sectors nor the mounted track
    // files (which the same drive serves) are the disc's any more.
    if (lost) {
        AudioCDRip::ReadSectors failing = [lost](QString, AudioCDRip::ProgressCallback, CancellationToken) {
            return lostDisc(lost);
        };
        co_return std::optional<AudioCDRip::ReadSectors>(std::move(failing));
    }
    if (!probed)
        co_return std::nullopt;

    auto lookUp = CDDriveOffset::correction(probed->device.vendor, probed->device.product, CDDriveOffset::cacheFile(), token);
    const std::optional<qint64> correction = co_await lookUp;

    const Device device = probed->device;
    const Format format = probed->format;
    SecureCDReader secure;
    secure.program = *program;
    secure.driveName = device.name();
    secure.correction = correction;
    secure.usesC2 = format.c2;
    secure.bufferKilobytes = device.bufferKilobytes;
    secure.read = [device, format](SectorRange sectors) { return device.read(sectors, format.c2, format.swap); };
    secure.displaceCache = [device, area = program->sectors](SectorRange around, const BlockingAudioWork::Cancellation &cancellation) {
        return device.displaceCache(around, area, cancellation);
    };
    SecureCDReader::ReadSubchannel readSubchannel = [device](SectorRange sectors) { return device.subchannel(sectors); };
    AudioCDRip::ReadSectors operation = [secure, readSubchannel, includeArchive](QString folder, AudioCDRip::ProgressCallback progress,
                                                                                 CancellationToken token) {
        return extraction(secure, readSubchannel, includeArchive, std::move(folder), std::move(progress), std::move(token));
    };
    co_return std::optional<AudioCDRip::ReadSectors>(std::move(operation));
}

} // namespace tavro::MacCDSectorDevice
