#pragma once
// The rip plan: which disc and tracks to rip, with which album details, edition, cover and disc
// number; the album folder's name; the progress value the album writer reports.
#include "metadata/AudioCDMetadata.h"
#include "model/AudioCDDisc.h"
#include "model/LocalTrack.h"

#include <QString>

#include <optional>
#include <vector>

namespace tavro {

struct AudioCDRip {
    struct Progress {
        // Raw values differ in case on purpose: "Reading", "Verifying", "archiving", "saving".
        enum class Phase { reading, verifying, archiving, saving };

        static QString rawValue(Phase phase);
        // Exact, case-sensitive match of a raw value; anything else is no phase.
        static std::optional<Phase> phaseFromRawValue(const QString &rawValue);

        Phase phase = Phase::reading;
        int track = 0;            // number of the track being worked on
        int index = 0;            // its position in the plan, from 0
        int count = 0;            // tracks in the plan
        double trackFraction = 0; // part of the current track done, 0 to 1

        // "Reading track 5 · 5 of 12", "Building and verifying disc image…", "Saving verified album…".
        QString label() const;
        // Overall progress, 0 to 1: reading fills the first half, verifying the second.
        double fraction() const;

        bool operator==(const Progress &other) const = default;
    };

    // The secure reader's verified scratch image; defined with the track reading code.
    struct SectorImage;

    AudioCDDisc disc;
    std::vector<LocalTrack> tracks; // disc order
    QString album;
    QString albumArtist; // may be empty
    std::optional<AudioCDMetadata> metadata;
    std::optional<QString> artwork; // canonical absolute path of the cover image file
    std::optional<int> discNumberOverride;

    // The override when there is one (unchecked); otherwise the edition's, else the first
    // track's disc number (1 without tracks), raised to 1 when below 2.
    int discNumber() const;
    // "Artist - Album" (or the album alone), sanitised with the fallback "Audio CD", plus
    // " (Disc N)" for a later disc or for any disc of an edition with several.
    QString folderName() const;

    // One safe file-name component: control, format, line and paragraph separator characters and
    // / \ : < > " | ? * become "-", white space and "." are trimmed from both ends, and the result is
    // cut on whole grapheme clusters to at most 180 UTF-8 bytes. Empty results give the fallback.
    static QString fileName(const QString &name, const QString &fallback);
    static constexpr int maxFileNameBytes = 180;

    // The plan of an automatic rip, or none unless every track is available and every edition's
    // normalised credits (album, artist, disc number, each track's title and artist) agree with the
    // first edition's. `editions` is best first; `artwork` is passed when there is one edition.
    static std::optional<AudioCDRip> automatic(const AudioCDDisc &disc, const std::vector<AudioCDMetadata> &editions,
                                               const std::optional<QString> &artwork);

    // Field by field; texts by canonical equivalence.
    bool operator==(const AudioCDRip &other) const;

    // ---- Static operations of the other rip-engine parts (track reading, staged save, ...) ----
    // Declare them below this line; keep the declarations above unchanged.
};

// Hashes the phase's raw value.
size_t qHash(AudioCDRip::Progress::Phase phase, size_t seed = 0) noexcept;

} // namespace tavro
