#pragma once
// Fake mounted audio-CD volumes for tests: a folder holding a ".TOC.plist" and "N Audio Track.aiff"
// files, as the audio-CD file system presents a disc.
//
// The disc's audio is one deterministic stream over logical sector addresses (block - 150): frame f
// of the program area always has the same samples, whatever the layout, so the audio before track 1,
// a track, or a whole disc can be recomputed by anyone (FakeDisc::pcm). A track file's frame t·588
// is the first frame of the track's sector t.
//
//   auto disc = test::FakeDisc::audio({300, 450});             // two tracks, first at block 150
//   auto volume = test::FakeVolume::create(dir.file("Audio CD"), disc);
//   QByteArray expected = disc.trackPCM(2);                    // 16-bit LE interleaved stereo
//   volume.writeTableOfContents("not a plist");                // broken bytes
#include <QByteArray>
#include <QString>

#include <plist/plist.h>

#include <functional>
#include <optional>
#include <vector>

namespace tavro::test {

struct FakeTrack {
    qint64 number = 0;
    qint64 start = 0;       // "Start Block", 150-block offset included
    qint64 sectors = 0;     // length of its audio (and of its file)
    bool data = false;
    std::optional<bool> preEmphasis; // written only when set
    bool writeFile = true;  // audio tracks only: write "N Audio Track.aiff"
    // Overrides the file's length in sectors (a file that disagrees with the table of contents).
    std::optional<qint64> fileSectors;
};

struct FakeSession {
    qint64 leadout = 0;
    std::vector<FakeTrack> tracks;
};

struct FakeDisc {
    std::vector<FakeSession> sessions;

    // The gap between the sessions of an Enhanced CD, and before a trailing data track in the same
    // session: 11,400 blocks.
    static constexpr qint64 sessionGap = 11400;

    // One session of audio tracks 1..n with these lengths in sectors; track 1 starts at
    // 150 + pregap, each next track where the previous one ends, the lead-out after the last.
    static FakeDisc audio(const std::vector<qint64> &sectors, qint64 pregap = 0);
    // Audio tracks 1..n in session 1, then one data track n+1 of dataSectors in session 2, which
    // starts sessionGap blocks after session 1's lead-out.
    static FakeDisc enhanced(const std::vector<qint64> &sectors, qint64 dataSectors);
    // A data track 1 of dataSectors at block 150, then audio tracks 2..n+1, one session.
    static FakeDisc mixedMode(qint64 dataSectors, const std::vector<qint64> &sectors);

    // The entry with that number (first session first), or null.
    const FakeTrack *track(qint64 number) const;
    FakeTrack *track(qint64 number);
    // The audio entries, in session and file order.
    std::vector<FakeTrack> audioTracks() const;

    // The table of contents as a property list (caller frees with plist_free). `edit` may change it.
    plist_t plist() const;
    QByteArray xml(const std::function<void(plist_t root)> &edit = {}) const;
    QByteArray binary(const std::function<void(plist_t root)> &edit = {}) const;

    // The deterministic sample of the disc's audio at logical frame `frame` (0 = block 150).
    static qint16 sample(qint64 frame, int channel);
    // frameCount frames from logical frame firstFrame, 16-bit little-endian interleaved stereo.
    static QByteArray pcm(qint64 firstFrame, qint64 frameCount);
    // A track's audio as it lies on the disc (its TOC length), 16-bit little-endian interleaved.
    QByteArray trackPCM(qint64 number) const;
    // The audio of its file (fileSectors when set).
    QByteArray trackFilePCM(qint64 number) const;
};

// A CD-DA AIFF file: "FORM"/"AIFF", "COMM" (2 channels, 16 bits, 44,100 Hz), "SSND" with
// big-endian samples of frameCount frames from the disc stream starting at logical frame firstFrame.
// Written in chunks. Returns the path.
QString writeDiscAIFF(const QString &path, qint64 firstFrame, qint64 frameCount);
// An AIFF file with the given little-endian interleaved PCM.
QString writeAIFF(const QString &path, const QByteArray &littleEndianPCM);

class FakeVolume {
public:
    struct Options {
        bool binary = false;        // ".TOC.plist" in the binary property-list encoding
        bool writeTableOfContents = true;
    };

    // Creates the folder at path (and its parents) and fills it: ".TOC.plist" and one
    // "N Audio Track.aiff" per audio entry with writeFile set.
    static FakeVolume create(const QString &path, const FakeDisc &disc, Options options);
    static FakeVolume create(const QString &path, const FakeDisc &disc) { return create(path, disc, Options()); }

    const QString &path() const { return path_; }
    const FakeDisc &disc() const { return disc_; }
    QString tableOfContentsPath() const;
    // "<path>/N Audio Track.aiff"
    QString trackPath(qint64 number) const;

    // Replaces ".TOC.plist" with these bytes (anything, broken included).
    void writeTableOfContents(const QByteArray &bytes) const;
    // Writes any file into the volume; returns its path.
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    // Writes an AIFF track file under another name, with the audio of track `number`.
    QString writeTrackFile(const QString &name, qint64 number) const;

private:
    FakeVolume(QString path, FakeDisc disc) : path_(std::move(path)), disc_(std::move(disc)) {}
    QString path_;
    FakeDisc disc_;
};

} // namespace tavro::test
