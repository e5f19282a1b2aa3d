// FLAC tags, the cover picture, the metadata rewrite and the per-track encode step of AudioCDRip.
#include "rip/AudioCDRip.h"

#include "common/Errors.h"
#include "rip/CoverImage.h"
#include "rip/FlacDecoder.h"
#include "rip/FlacMetadata.h"

#include <QChar>

#include <mutex>

namespace tavro {

namespace {

// Passed to FlacMetadata::vorbisComment by writeMetadata together with the tag entries, so it goes
// into the metadata of each file written there.
const QString vendor = QStringLiteral("Tavro.VERDAN");

// Removes every Cc and Cf code point (tabs, line breaks, other controls, format characters).
QString withoutControls(const QString &value) {
    // Walks whole code points rather than UTF-16 units, because a format character beyond U+FFFF
    // is a surrogate pair in the string and neither half on its own has the category Cf.
    QString out;
    out.reserve(value.size());
    for (char32_t c : value.toUcs4()) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

std::mutex faultMutex;
// The callback lives in a function-local static, built on first use. The reference that comes back
// is unguarded, so callers hold faultMutex for as long as they touch it.
std::function<void(const QString &)> &faultSlot() {
    static std::function<void(const QString &)> slot;
    return slot;
}

// Hands out a copy, so the lock is released before encodeTrack runs the callback. A callback that
// calls setTaggedFileFault itself therefore does not deadlock.
std::function<void(const QString &)> taggedFileFault() {
    std::lock_guard lock(faultMutex);
    return faultSlot();
}

} // namespace

// Sets one callback for the whole process, not for one ripper. An empty function turns it off
// again, since encodeTrack tests it before the call.
void AudioCDRip::setTaggedFileFault(std::function<void(const QString &path)> fault) {
    std::lock_guard lock(faultMutex);
    faultSlot() = std::move(fault);
}

// Builds the KEY=value entries that writeMetadata stores, in the order of the candidates table.
// Absent and empty values give no entry.
QStringList AudioCDRip::tags(const LocalTrack &track) const {
    const int number = discNumber();
    std::optional<QString> discTotal;
    std::optional<QString> date;
    std::optional<QString> albumID;
    if (metadata) {
        // A total below this disc's own number contradicts it and is left out: disc 3 with a
        // discCount of 2 gets DISCNUMBER=3 and no DISCTOTAL.
        if (metadata->discCount && *metadata->discCount >= number)
            discTotal = QString::number(*metadata->discCount);
        // The date of the edition wins, and the first release date stands in only when there is
        // none.
        date = metadata->editionDate ? metadata->editionDate : metadata->firstReleaseDate;
        albumID = metadata->releaseID.toString(QUuid::WithoutBraces).toLower();
    }
    const std::pair<const char *, std::optional<QString>> candidates[] = {
        {"TITLE", track.title},
        {"ALBUM", album},
        {"ARTIST", track.artist.isEmpty() ? albumArtist : track.artist},
        {"ALBUMARTIST", albumArtist},
        {"TRACKNUMBER", QString::number(track.trackNumber)},
        {"TRACKTOTAL", QString::number(tracks.size())},
        {"DISCNUMBER", QString::number(number)},
        {"DISCTOTAL", discTotal},
        {"DATE", date},
        {"MUSICBRAINZ_DISCID", disc.musicBrainzID},
        {"MUSICBRAINZ_ALBUMID", albumID},
        {"PRE_EMPHASIS", disc.preEmphasizedTracks.count(track.trackNumber) ? std::optional<QString>(QStringLiteral("1"))
                                                                                  : std::nullopt},
    };
    QStringList entries;
    for (const auto &[key, value] : candidates) {
        if (!value || value->isEmpty())
            continue;
        entries.append(QLatin1String(key) + QLatin1Char('=') + withoutControls(*value));
    }
    return entries;
}

// Yields the raw image bytes, the file suffix and the ready FLAC picture block together. A
// missing, unreadable or unrecognised image gives none, which leaves the rip to go on without a
// cover.
std::optional<AudioCDRip::Picture> AudioCDRip::picture(const std::optional<QString> &artwork) {
    if (!artwork)
        return std::nullopt;
    try {
        const std::optional<QByteArray> bytes = CoverImage::readFile(*artwork);
        if (!bytes)
            return std::nullopt;
        const std::optional<CoverImage::Info> info = CoverImage::inspect(*bytes);
        if (!info)
            return std::nullopt;
        return Picture{*bytes, info->suffix, FlacMetadata::frontCover(info->mediaType, info->width, info->height, *bytes)};
    } catch (...) {
        return std::nullopt; // no cover rather than no rip
    }
}

void AudioCDRip::writeMetadata(const QString &source, const QString &destination, const QStringList &tags,
                               const std::optional<Picture> &picture, const std::function<void()> &checkCancellation) {
    // The comment block goes in first and the picture block, if there is one, after it.
    std::vector<FlacMetadata::Block> added;
    added.push_back({FlacMetadata::vorbisCommentType, FlacMetadata::vorbisComment(vendor, tags)});
    if (picture)
        added.push_back({FlacMetadata::pictureType, picture->block});
    FlacMetadata::rewrite(source, destination, added, checkCancellation);
}

// Turns the cancellation object into a plain poll function and leaves the work to the overload
// below.
QByteArray AudioCDRip::encodeTrack(BlockingAudioWork::Cancellation &cancellation, const QString &source, qint64 frames,
                                   const QString &encoded, const QString &destination, const QStringList &tags,
                                   const std::optional<Picture> &picture, const LocalTrack &track) {
    return encodeTrack(cancellation.poller(), source, frames, encoded, destination, tags, picture, track);
}

// Runs processPCM over the source, writes the tagged copy, then runs processPCM over that copy and
// requires the same result. The returned value is thus one that the finished file has reproduced.
QByteArray AudioCDRip::encodeTrack(const std::function<void()> &poll, const QString &source, qint64 frames,
                                   const QString &encoded, const QString &destination, const QStringList &tags,
                                   const std::optional<Picture> &picture, const LocalTrack &track) {
    // Built up front because two paths throw it: a stream error while reading back and a differing
    // result.
    const UserFacingError mismatch(QStringLiteral("The FLAC for track ") + QString::number(track.trackNumber)
                                   + QStringLiteral(" did not match the CD audio."));
    const QByteArray read = processPCM(source, frames, encoded, poll);
    writeMetadata(encoded, destination, tags, picture, poll);
    // Runs between the write and the read-back, so that damage done to the file by the callback
    // meets the same check as real damage.
    if (const auto fault = taggedFileFault())
        fault(destination);
    QByteArray saved;
    // Only FlacStreamError becomes a mismatch. Other exceptions, such as one thrown by poll, reach
    // the caller unchanged.
    try {
        // There is no output path this time: the second pass only reads the tagged file.
        saved = processPCM(destination, frames, std::nullopt, poll);
    } catch (const FlacStreamError &) {
        // Damaged audio in the file just written is a mismatch with the CD audio, like any other.
        throw mismatch;
    }
    if (saved != read)
        throw mismatch;
    return read;
}

} // namespace tavro
