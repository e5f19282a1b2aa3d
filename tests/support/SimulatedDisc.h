#pragma once
// Bridges between the simulated drive (platform/SimulatedCDDrive.h) and fake mounted volumes
// (FakeVolume.h), so that a test can rip a disc both ways from one disc model:
//
//   test::FakeSystem system;
//   auto disc = SimulatedCDDrive::Disc::withTracks({3000, 4500}, 32);
//   test::SimulatedDriveVolume cd(system, dir.file("Audio CD"), disc, settings);  // /dev/sr0
//   // cd.volume: ".TOC.plist" + AIFF files of the disc's true audio, mounted as fuse.cddafs from
//   // /dev/sr0; cd.drive: the simulated drive attached at /dev/sr0 (detached again at the end).
#include "platform/SimulatedCDDrive.h"
#include "support/FakeSystem.h"
#include "support/FakeVolume.h"

namespace tavro::test {

// The disc with a data track of `sectors` after its tracks, in a second session: an Enhanced CD.
SimulatedCDDrive::Disc withDataSession(SimulatedCDDrive::Disc disc, qint64 sectors);
// The table of contents of a simulated disc (block numbers = logical addresses + 150, sessions,
// data tracks, pre-emphasis), with no track files of its own.
FakeDisc fakeDiscOf(const SimulatedCDDrive::Disc &disc);
// The true audio of a track as 16-bit little-endian interleaved PCM (the mounted file's samples).
QByteArray trackPCM(const SimulatedCDDrive::Disc &disc, int number);
// The track as a drive with this read offset delivers it uncorrected (raw frame f holds the true
// frame f - readOffset), 16-bit little-endian interleaved: what the audio-CD file system serves
// when it reads the disc through that drive.
QByteArray rawTrackPCM(const SimulatedCDDrive::Disc &disc, int number, int readOffset);
// A volume folder as the audio-CD file system presents the disc: ".TOC.plist" and one
// "N Audio Track.aiff" per audio track, frame t·588 of a file being sector start + t, no offset.
FakeVolume writeVolume(const QString &path, const SimulatedCDDrive::Disc &disc);
// The same with the track files as read through a drive of this read offset (rawTrackPCM).
FakeVolume writeVolume(const QString &path, const SimulatedCDDrive::Disc &disc, int readOffset);

// A simulated drive attached at /dev/<name> holding the disc, and the disc's volume mounted from
// it in `system`, for the object's lifetime. The track files hold the disc's true audio, or with
// TrackFiles::asReadByDrive the audio as this drive delivers it (its read offset uncorrected), as
// the audio-CD file system would serve it from that drive.
class SimulatedDriveVolume {
public:
    enum class TrackFiles { truth, asReadByDrive };

    SimulatedDriveVolume(FakeSystem &system, const QString &mountPoint, const SimulatedCDDrive::Disc &disc,
                         const SimulatedCDDrive::Settings &settings, const QString &name = QStringLiteral("sr0"),
                         TrackFiles trackFiles = TrackFiles::truth);
    ~SimulatedDriveVolume();
    SimulatedDriveVolume(const SimulatedDriveVolume &) = delete;
    SimulatedDriveVolume &operator=(const SimulatedDriveVolume &) = delete;

    QString devicePath;
    std::shared_ptr<SimulatedCDDrive> drive;
    FakeVolume volume;
};

} // namespace tavro::test
