#pragma once
// The disc's audio program in logical sector addresses: each track's sector range and the range
// from the first track's start up to the lead-out. Built from the bytes of the mounted volume's
// ".TOC.plist" together with the rip's tracks, and only when the two agree exactly; any other disc
// (several sessions, data tracks, tracks the rip does not list, durations that do not match the
// sector counts to the frame) gives none, and the rip copies the mounted track files instead.
#include "model/LocalTrack.h"
#include "platform/SectorRange.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace tavro {

struct CDAudioProgram {
    struct Track {
        int number = 0;      // 1 to 99
        SectorRange sectors; // this track's start up to the next track's start (the last: the lead-out)
        bool operator==(const Track &other) const = default;
    };

    std::vector<Track> tracks; // numbered 1 to n, ranges non-empty, adjacent and rising
    SectorRange sectors;       // first track's start up to the lead-out; within 0 to 450,000

    // The program of a table of contents (XML or binary property list) and the rip's tracks, in the
    // rip's order; none when any check fails. Touches no file or device; never throws.
    static std::optional<CDAudioProgram> make(const QByteArray &tableOfContents, const std::vector<LocalTrack> &tracks);

    bool operator==(const CDAudioProgram &other) const = default;

    // What the property list must hold; every other key is ignored.
    struct TableOfContents {
        struct Entry {
            qint64 number = 0; // "Point"
            qint64 start = 0;  // "Start Block"
            bool isData = false; // "Data"
        };
        struct Session {
            qint64 leadout = 0;         // "Leadout Block"
            std::vector<Entry> tracks;  // "Track Array"
        };
        std::vector<Session> sessions; // "Sessions"

        // None for bytes that are not a property list, lack a key or hold another type.
        static std::optional<TableOfContents> decode(const QByteArray &bytes);
    };
};

} // namespace tavro
