/*
 * Builds, from one simulated disc model, the mounted-volume side that a test compares with the
 * drive. The table of contents is translated first, then an AIFF file is written for each audio
 * track, holding either the true samples or the samples shifted by a read offset.
 * SimulatedDriveVolume joins both sides: its initializers create the drive and write the volume,
 * then its body attaches the drive and mounts the volume under the same device name.
 */
#include "support/SimulatedDisc.h"

namespace tavro::test {

// The disc is taken by value, so the caller's model keeps its tracks. The data track goes last,
// which leaves the numbers of the audio tracks unchanged.
SimulatedCDDrive::Disc withDataSession(SimulatedCDDrive::Disc disc, qint64 sectors) {
    SimulatedCDDrive::Track data;
    data.sectors = sectors;
    data.data = true;
    data.session = 2;
    disc.tracks.push_back(data);
    return disc;
}

FakeDisc fakeDiscOf(const SimulatedCDDrive::Disc &disc) {
    FakeDisc fake;
    const CDTableOfContents toc = disc.tableOfContents();
    for (const auto &session : toc.sessions) {
        FakeSession fakeSession;
        // Logical address 0 is block 150 here, so the lead-out and the track starts must shift
        // together or the last track's length would change.
        fakeSession.leadout = session.leadOut + 150;
        for (const auto &track : session.tracks) {
            FakeTrack fakeTrack;
            fakeTrack.number = track.number;
            fakeTrack.start = track.start + 150;
            fakeTrack.sectors = disc.trackSectors(track.number).count();
            fakeTrack.data = track.data;
            if (track.preEmphasis)
                fakeTrack.preEmphasis = true;
            // The writeVolume overloads write the audio files themselves, once the volume exists.
            fakeTrack.writeFile = false;
            fakeSession.tracks.push_back(fakeTrack);
        }
        fake.sessions.push_back(fakeSession);
    }
    return fake;
}

QByteArray trackPCM(const SimulatedCDDrive::Disc &disc, int number) {
    const SectorRange sectors = disc.trackSectors(number);
    QByteArray pcm(sectors.count() * CDSector::audioBytes, '\0');
    disc.frames(sectors.lower * CDSector::framesPerSector, sectors.count() * CDSector::framesPerSector,
                reinterpret_cast<std::byte *>(pcm.data()));
    // The disc model delivers samples in the opposite byte order to the little-endian PCM promised
    // here.
    swapBytePairs(pcm.data(), std::size_t(pcm.size()));
    return pcm;
}

QByteArray rawTrackPCM(const SimulatedCDDrive::Disc &disc, int number, int readOffset) {
    const SectorRange sectors = disc.trackSectors(number);
    QByteArray pcm(sectors.count() * CDSector::audioBytes, '\0');
    // With an offset of 30, a track at sector 0 is read from frame -30, so true frame 0 lands at
    // raw frame 30. The length stays the same, so the track's last 30 true frames drop out.
    disc.frames(sectors.lower * CDSector::framesPerSector - readOffset, sectors.count() * CDSector::framesPerSector,
                reinterpret_cast<std::byte *>(pcm.data()));
    swapBytePairs(pcm.data(), std::size_t(pcm.size()));
    return pcm;
}

FakeVolume writeVolume(const QString &path, const SimulatedCDDrive::Disc &disc, int readOffset) {
    FakeVolume volume = FakeVolume::create(path, fakeDiscOf(disc));
    // Track numbers count from 1, the vector from 0. Data tracks stay in the table of contents but
    // get no file.
    for (int number = 1; number <= disc.trackCount(); ++number)
        if (!disc.tracks[number - 1].data)
            writeAIFF(volume.trackPath(number), rawTrackPCM(disc, number, readOffset));
    return volume;
}

FakeVolume writeVolume(const QString &path, const SimulatedCDDrive::Disc &disc) {
    FakeVolume volume = FakeVolume::create(path, fakeDiscOf(disc));
    for (int number = 1; number <= disc.trackCount(); ++number)
        if (!disc.tracks[number - 1].data)
            writeAIFF(volume.trackPath(number), trackPCM(disc, number));
    return volume;
}

SimulatedDriveVolume::SimulatedDriveVolume(FakeSystem &system, const QString &mountPoint,
                                           const SimulatedCDDrive::Disc &disc,
                                           const SimulatedCDDrive::Settings &settings, const QString &name,
                                           TrackFiles trackFiles)
    : devicePath(QStringLiteral("/dev/") + name), drive(std::make_shared<SimulatedCDDrive>(disc, settings)),
      volume(trackFiles == TrackFiles::truth ? writeVolume(mountPoint, disc)
                                             : writeVolume(mountPoint, disc, settings.readOffset)) {
    SimulatedCDDrive::attach(devicePath, drive);
    system.mountAudioCD(volume.path(), name);
}

// Detaching frees the device path for the next test, even if a test still holds the shared drive.
SimulatedDriveVolume::~SimulatedDriveVolume() { SimulatedCDDrive::detach(devicePath); }

} // namespace tavro::test
