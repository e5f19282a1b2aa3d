#pragma once
// Reads a mounted audio-CD volume: its ".TOC.plist" table of contents, its track files, durations,
// identity digest and MusicBrainz disc ID.
//
// Every reader of ".TOC.plist" in the program goes through readTableOfContents(), one bounded read
// with one size limit, so a disc accepted by a scan is never refused later for its size, and a
// file that is not a regular file (a link, a pipe, a device) is never taken for a table of contents.
#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace tavro {

struct InspectorDiscSource {
    // The decoded ".TOC.plist". Block addresses are stored with the disc's 150-block offset
    // included (a first track at the start of the program area has start 150).
    struct TableOfContents {
        struct Track {
            qint64 number = 0;                // "Point"
            qint64 start = 0;                 // "Start Block"
            bool isData = false;              // "Data"
            std::optional<bool> preEmphasis;  // "Pre-Emphasis Enabled"
            bool operator==(const Track &other) const = default;
        };
        struct Session {
            qint64 leadout = 0;               // "Leadout Block"
            std::vector<Track> tracks;        // "Track Array", in file order
            bool operator==(const Session &other) const = default;
        };

        // A property list that is not a table of contents: undecodable bytes, nesting deeper than
        // PropertyList::deepestNesting, a missing required key, a value of the wrong type, or a
        // block address beyond ±(2^32 − 1).
        class FormatError : public std::runtime_error {
        public:
            using std::runtime_error::runtime_error;
        };

        std::vector<Session> sessions;        // "Sessions", in disc order

        // Decodes an XML or binary property list. Unknown keys are ignored. Throws FormatError.
        static TableOfContents decode(const QByteArray &bytes);

        // Track number -> seconds, for audio entries 1 to 99 with 0 <= start < end; an entry ends
        // where the next entry of its session (by start) begins, the last one at the lead-out.
        std::map<qint64, double> durations() const;

        // The MusicBrainz disc ID (28 characters), or none when the table of contents allows none.
        // Only the first session counts. A leading data track stays in as track 1 with its start
        // (as MusicBrainz and libdiscid compute it); data tracks after the last audio track are
        // left out, and the audio then ends 11,400 blocks before such a data track's start.
        std::optional<QString> musicBrainzID() const;
        // The 804-character text whose SHA-1 gives the disc ID, or none (for tests and reports).
        std::optional<QString> musicBrainzIDText() const;

        bool operator==(const TableOfContents &other) const = default;
    };

    struct Track {
        QString url;     // canonical absolute path of the track file, extension included
        QString title;
        int number = 0;  // 1 to 99
        double duration = 0; // seconds
        bool operator==(const Track &other) const = default;
    };

    // Largest ".TOC.plist" accepted anywhere in the program.
    static constexpr qint64 tableOfContentsLimit = 1'000'000;
    static constexpr const char *tableOfContentsName = ".TOC.plist";

    QString volume;          // canonical absolute path of the volume's root
    QByteArray digest;       // SHA-256 of the ".TOC.plist" bytes
    QString title;           // last path component of volume
    std::vector<Track> tracks; // matched track files, ascending number, one per number
    std::optional<QString> musicBrainzID;
    bool allAudioTracksAvailable = false;
    std::set<qint64> preEmphasizedTracks;

    // The mounted audio-CD volumes that read as discs, in Finder order of their paths. Volumes
    // that fail to load are left out silently. Never fails; blocks.
    static std::vector<InspectorDiscSource> mounted();

    // Reads one volume. Throws PosixError (".TOC.plist" unreadable, not a regular file, over the
    // limit; folder not listable), TableOfContents::FormatError, or the UserFacingError
    // "No audio tracks could be read from this CD.".
    static InspectorDiscSource load(const QString &volume);

    // True when the mount that holds path is an audio-CD file system (type "fuse.cddafs").
    static bool isAudioCDVolume(const QString &path);

    // The bytes of volume/".TOC.plist": a regular file, not reached through a symbolic link, at
    // most tableOfContentsLimit bytes. Throws PosixError (ELOOP, EINVAL, EFBIG, ENOENT...).
    static QByteArray readTableOfContents(const QString &volume);

    // The file-name rule for one directory entry name: the track number prefix and the title,
    // or none when the name does not name a track file. Does not check the number against a table
    // of contents.
    struct TrackName {
        qint64 number = 0;
        QString title;
        bool operator==(const TrackName &other) const = default;
    };
    static std::optional<TrackName> trackName(const QString &fileName);

    bool operator==(const InspectorDiscSource &other) const = default;
};

} // namespace tavro
