#include "reader/SecureCDReader.h"

namespace tavro {

// Interim: the image names the scratch file and, with the disc image, the track 1 start; report
// lines, the track and pregap writers and the index scan join with the AIFF writer.
Task<AudioCDRip::SectorImage> SecureCDReader::sectorImage(Extraction extraction, ReadSubchannel, AudioCDRip::ProgressCallback,
                                                          CancellationToken) const {
    AudioCDRip::SectorImage image;
    image.scratchFile = extraction.scratchFile;
    if (extraction.includeArchive) {
        AudioCDRip::SectorImage::Archive archive;
        archive.firstTrackSector = program.sectors.lower;
        archive.subchannelStatus = QStringLiteral("Subchannel index positions unavailable.");
        image.archive = archive;
    }
    co_return image;
}

} // namespace tavro
