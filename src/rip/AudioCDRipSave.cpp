// The staged save, the verified album writer, publishing and the verification report.
//
// The writer and the save run on the rip's coroutine; every blocking step (reading ".TOC.plist",
// stat of the destination, creating the staging folder, deleting working files, writing the cover
// and the report, publishing) runs on a worker thread the coroutine awaits, and the audio work runs
// as jobs on the disc queue. Nothing blocks the thread the rip was started on.
//
// Tasks whose arguments hold a lambda are made first and awaited by name: g++ 12 builds a lambda's
// captured copies wrongly when the lambda is written inside a co_await expression (see Async.h).
#include "rip/AudioCDRip.h"

#include "common/BlockingAudioWork.h"
#include "common/Digest.h"
#include "common/Errors.h"
#include "common/SafeFile.h"
#include "model/InspectorDiscSource.h"
#include "model/PlaybackMath.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/AudioCDRipDestination.h"
#include "rip/AudioCDRipSectorImage.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

using Phase = AudioCDRip::Progress::Phase;

const QString kSourceName = QStringLiteral("source.aiff");
const QString kEncodedName = QStringLiteral("encoded.flac");
const QString kReportName = QStringLiteral("Rip Verification.txt");

QString removedMessage() { return QStringLiteral("The CD was removed during ripping."); }
QString driveGoneMessage() { return QStringLiteral("The CD drive was disconnected during ripping."); }
QString disconnectedMessage() {
    return QStringLiteral(
        "The destination drive disconnected. Reconnect it to clear the incomplete rip, then choose Rip CD again.");
}

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// The destination takes no new folder (read-only, not allowed, full): nothing of the rip can be
// saved there, and the way out is another folder.
QString unwritableMessage(const QString &destination, const PosixError &error) {
    return QStringLiteral("The folder “%1” can’t be written to. %2 Use Choose Folder… to pick another folder.")
        .arg(QDir::toNativeSeparators(destination), describe(error));
}

// Blocking: the disc still answers to its identity (same ".TOC.plist" bytes, drive still holding
// the same medium). The reason a read failed does not matter: any failure means another disc.
void requireSameDisc(const AudioCDIdentity &identity) {
    bool same = false;
    try {
        same = Digest::sha256(InspectorDiscSource::readTableOfContents(identity.volume)) == identity.tableOfContents;
    } catch (const std::exception &) {
        same = false;
    }
    if (same && identity.drive)
        same = identity.drive->isPresent();
    if (!same)
        throw UserFacingError(removedMessage());
}

// The drive's ENODEV (the medium went or changed) and ENXIO (the drive went) in words; every
// other failure of the sector reader unchanged.
[[noreturn]] void rethrowReadFailure(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PosixError &error) {
        if (error.code() == ENODEV)
            throw UserFacingError(removedMessage());
        if (error.code() == ENXIO)
            throw UserFacingError(driveGoneMessage());
        throw;
    }
}

void requireMounted(const AudioCDRipDestination &destination) {
    if (!destination.isMounted())
        throw UserFacingError(disconnectedMessage());
}

Task<void> sameDiscTest(AudioCDIdentity identity) {
    auto work = onWorker([identity] { requireSameDisc(identity); });
    co_await std::move(work);
}

Task<void> destinationTest(AudioCDRipDestination destination) {
    auto work = onWorker([destination] { requireMounted(destination); });
    co_await std::move(work);
}

Task<bool> isConnected(AudioCDRipDestination destination) {
    auto work = onWorker([destination] { return destination.isMounted(); });
    co_return co_await std::move(work);
}

Task<void> deleteFile(QString path) {
    auto work = onWorker([path] { PosixError::check(::unlink(encoded(path).constData())); });
    co_await std::move(work);
}

// Hands one report to the library, waits for it, then tests the destination, so that a destination
// gone while a track is read ends the read at its next report.
Task<void> forwardReport(AudioCDRip::ProgressCallback progress, AudioCDRipDestination destination,
                         AudioCDRip::Progress report) {
    co_await progress(report);
    co_await destinationTest(destination);
}

AudioCDRip::ProgressCallback forwarder(AudioCDRip::ProgressCallback progress, AudioCDRipDestination destination) {
    return [progress, destination](AudioCDRip::Progress report) {
        return forwardReport(progress, destination, report);
    };
}

std::function<Task<void>(double)> passCallback(AudioCDRip::ProgressCallback progress,
                                               AudioCDRipDestination destination, Phase phase, int track,
                                               int index, int count) {
    return [progress, destination, phase, track, index, count](double fraction) {
        return forwardReport(progress, destination, AudioCDRip::Progress{phase, track, index, count, fraction});
    };
}

Task<void> report(AudioCDRip::ProgressCallback progress, Phase phase, int count) {
    const AudioCDRip::Progress report{phase, 0, 0, count, 1.0};
    co_await progress(report);
}

QString joinedPath(const QString &folder, const QString &name) { return folder + QLatin1Char('/') + name; }

// ---- The album writer ----

Task<void> writeAlbum(AudioCDRip rip, QString folder, AudioCDRipDestination destination,
                      AudioCDRip::ReadSectors readSectors, AudioCDRip::WriteArchive writeArchive,
                      AudioCDRip::ProgressCallback progress, CancellationToken token) {
    const QString source = joinedPath(folder, kSourceName);
    const QString encodedFlac = joinedPath(folder, kEncodedName);
    const int count = int(rip.tracks.size());
    const AudioCDIdentity identity = rip.disc.id;

    const std::optional<QString> artwork = rip.artwork;
    auto readPicture = onWorker([artwork] { return AudioCDRip::picture(artwork); });
    const std::optional<AudioCDRip::Picture> picture = co_await std::move(readPicture);

    std::optional<AudioCDRip::SectorImage> image;
    if (readSectors) {
        std::exception_ptr failure;
        try {
            image = co_await readSectors(folder, forwarder(progress, destination), token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            rethrowReadFailure(failure);
    }

    QStringList lines = rip.reportHeader(image ? std::optional<QStringList>(image->verification) : std::nullopt,
                                         bool(writeArchive));

    // First pass: each track into "source.aiff", then encoded, tagged, decoded and compared.
    std::vector<QByteArray> firstReads; // mounted-track path: each track's file digest
    std::vector<AudioCDRipRecord::VerifiedTrack> verified;
    for (int i = 0; i < count; ++i) {
        const LocalTrack track = rip.tracks[size_t(i)];
        token.check();
        co_await sameDiscTest(identity);
        if (image) {
            // Both passes are over; without these reports the bar would stay full on the last
            // verified track for as long as the tracks take to encode and check.
            co_await forwardReport(progress, destination, {Phase::writing, track.trackNumber, i, count, 0.0});
            co_await image->writeTrack(track.trackNumber, source, token);
        } else {
            firstReads.push_back(co_await AudioCDRip::read(
                track, source, passCallback(progress, destination, Phase::reading, track.trackNumber, i, count),
                token));
        }
        co_await destinationTest(destination);

        AudioCDRipRecord::VerifiedTrack record;
        record.number = track.trackNumber;
        record.fileName = AudioCDRip::trackFileName(track);
        record.frames = AudioCDRip::frameCount(track.duration);
        const QString finalPath = joinedPath(folder, record.fileName);
        const QStringList tags = rip.tags(track);
        const qint64 frames = record.frames;
        auto encode = BlockingAudioWork::run(
            BlockingAudioWork::disc(), token,
            [source, frames, encodedFlac, finalPath, tags, picture, track](BlockingAudioWork::Cancellation &job) {
                return AudioCDRip::encodeTrack(job, source, frames, encodedFlac, finalPath, tags, picture, track);
            });
        const QByteArray digest = co_await std::move(encode);
        record.pcmSHA256 = Digest::hex(digest);
        lines.append(rip.reportLine(record));
        verified.push_back(record);
        co_await deleteFile(source);
        co_await deleteFile(encodedFlac);
        if (image)
            co_await forwardReport(progress, destination, {Phase::writing, track.trackNumber, i, count, 1.0});
    }

    // Second pass, mounted tracks only: read each track again until a read agrees with the first.
    if (!image) {
        for (int i = 0; i < count; ++i) {
            const LocalTrack track = rip.tracks[size_t(i)];
            token.check();
            co_await sameDiscTest(identity);
            int attempts = 0;
            while (true) {
                const QByteArray digest = co_await AudioCDRip::read(
                    track, std::nullopt,
                    passCallback(progress, destination, Phase::verifying, track.trackNumber, i, count), token);
                if (digest == firstReads[size_t(i)])
                    break;
                if (++attempts == 3)
                    throw UserFacingError(QStringLiteral("Track ") + QString::number(track.trackNumber) +
                                          QStringLiteral(" returned different audio on repeat reads. Clean the disc "
                                                         "and try again."));
            }
        }
    }

    if (writeArchive) {
        token.check();
        co_await sameDiscTest(identity);
        co_await destinationTest(destination);
        co_await report(progress, Phase::archiving, count);
        const std::optional<AudioCDRip::SectorImage::Archive> archive =
            image ? image->archive : std::optional<AudioCDRip::SectorImage::Archive>();
        co_await writeArchive(folder, verified, archive, token);
        co_await destinationTest(destination);
        if (image)
            co_await deleteFile(image->scratchFile);
    } else if (image) {
        co_await deleteFile(image->scratchFile);
    }
    token.check();
    co_await sameDiscTest(identity);
    co_await destinationTest(destination);

    co_await report(progress, Phase::saving, count);
    token.check();

    const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    auto write = onWorker([folder, picture, text] {
        if (picture)
            SafeFile::writeAtomically(joinedPath(folder, QStringLiteral("cover.") + picture->suffix), picture->data);
        // Last of all: a folder that holds a report holds every file the report names.
        SafeFile::writeAtomically(joinedPath(folder, kReportName), text);
    });
    co_await std::move(write);
}

// ---- The staged save ----

bool tracksMatchDisc(const AudioCDRip &rip) {
    const AudioCDDisc &disc = rip.disc;
    if (!disc.allAudioTracksAvailable || rip.tracks.empty() || rip.tracks.size() != disc.tracks.size())
        return false;
    for (size_t i = 0; i < rip.tracks.size(); ++i)
        if (rip.tracks[i].url != disc.tracks[i].url)
            return false;
    for (const LocalTrack &track : rip.tracks) {
        if (!track.audioCD || !(*track.audioCD == disc.id))
            return false;
        if (!std::isfinite(track.duration) || track.duration < 0 || track.duration > 6000)
            return false;
    }
    return true;
}

// The destination with its symbolic links resolved; a path that cannot be resolved is opened as
// given, so that opening it reports why.
QString resolvedDestination(const QString &to) {
    char resolved[PATH_MAX];
    if (::realpath(encoded(to).constData(), resolved))
        return QFile::decodeName(resolved);
    return SafeFile::canonicalPath(to);
}

Task<QString> saveRip(AudioCDRip rip, QString to, AudioCDRipCleanup cleanup, AudioCDRip::ReadSectors readSectors,
                      AudioCDRip::WriteArchive writeArchive, AudioCDRip::ProgressCallback progress,
                      CancellationToken token) {
    token.check();
    if (!tracksMatchDisc(rip))
        throw UserFacingError(QStringLiteral("Some audio tracks are missing from the mounted CD."));
    token.check();
    co_await sameDiscTest(rip.disc.id);

    auto open = onWorker([to] { return AudioCDRipDestination(resolvedDestination(to)); });
    AudioCDRipDestination destination = co_await std::move(open);

    std::optional<AudioCDRipCleanup::Job> job;
    std::exception_ptr error;
    try {
        AudioCDRipCleanup::Job registered = co_await cleanup.registerRip(destination);
        job.emplace(std::move(registered));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        destination.close();
        std::rethrow_exception(error);
    }

    bool needsCleanup = false;
    QString published;
    try {
        token.check();
        const QString name = AudioCDRipCleanup::stagingName(job->pending.id);
        auto createStaging = onWorker([destination, name, to] {
            requireMounted(destination);
            if (::mkdirat(destination.handle(), encoded(name).constData(), 0755) != 0)
                throw UserFacingError(unwritableMessage(to, PosixError(errno)));
        });
        co_await std::move(createStaging);
        needsCleanup = true;
        co_await rip.writeVerifiedAlbum(joinedPath(destination.url(), name), destination, readSectors, writeArchive,
                                        progress, token);
        // A claim that cannot be journalled does not stop a finished album from being published.
        const AudioCDRipCleanup::Job claimant = *job;
        const AudioCDRip::ClaimRecorder recordClaim = [claimant](const QString &claimed) {
            try {
                AudioCDRipCleanup::recordClaim(claimant, claimed);
            } catch (const std::exception &) {
            }
        };
        auto publish = onWorker([rip, name, destination, token, recordClaim] {
            return rip.publish(name, destination, token, false, recordClaim);
        });
        published = co_await std::move(publish);
    } catch (...) {
        error = std::current_exception();
    }

    AudioCDRipCleanup::Job finished = *job;
    if (error) {
        const bool connected = co_await isConnected(destination);
        co_await cleanup.finish(finished, needsCleanup);
        destination.close();
        if (!connected)
            throw UserFacingError(disconnectedMessage());
        std::rethrow_exception(error);
    }
    co_await cleanup.finish(finished, false);
    destination.close();
    co_return published;
}

// Move mode: claims `candidate` with a new empty folder, then renames the staging folder onto it.
// A plain rename replaces only that empty folder, which this rip just made, so nothing of anyone
// else's is ever replaced. False when the name is taken.
bool moveOnto(int directory, const QString &stagingName, const QString &candidate,
              const AudioCDRip::ClaimRecorder &recordClaim) {
    const QByteArray target = encoded(candidate);
    // A name in use is not claimed: the journal would count an empty folder of someone else's
    // as this rip's.
    struct stat existing {};
    if (::fstatat(directory, target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    if (errno != ENOENT)
        throw PosixError(errno);
    // Recorded before the folder exists, so that a crash before the rename leaves nothing that
    // recovery does not know of.
    if (recordClaim)
        recordClaim(candidate);
    if (::mkdirat(directory, target.constData(), 0700) != 0) {
        if (errno == EEXIST)
            return false;
        throw PosixError(errno);
    }
    if (::renameat(directory, encoded(stagingName).constData(), directory, target.constData()) == 0)
        return true;
    const int error = errno;
    // Still empty unless someone filled it meanwhile; then it is theirs and stays.
    ::unlinkat(directory, target.constData(), AT_REMOVEDIR);
    if (error == EEXIST || error == ENOTEMPTY)
        return false;
    throw PosixError(error);
}

// The album's new name goes to disk before the journal entry goes: were the rename lost to a
// power cut while the entry survived, the staging folder would come back with it and the next
// recovery would delete a finished album. The album is published either way, so a folder that
// cannot be synced does not fail the rip.
QString published(const AudioCDRipDestination &destination, const QString &name) {
    ::fsync(destination.handle());
    return joinedPath(destination.url(), name);
}

} // namespace

// ---- Operations of the plan ----

Task<QString> AudioCDRip::save(QString to, AudioCDRipCleanup cleanup, ReadSectors readSectors,
                               WriteArchive writeArchive, ProgressCallback progress, CancellationToken token) const {
    return saveRip(*this, std::move(to), std::move(cleanup), std::move(readSectors), std::move(writeArchive),
                   std::move(progress), std::move(token));
}

Task<void> AudioCDRip::writeVerifiedAlbum(QString folder, AudioCDRipDestination destination, ReadSectors readSectors,
                                          WriteArchive writeArchive, ProgressCallback progress,
                                          CancellationToken token) const {
    return writeAlbum(*this, std::move(folder), std::move(destination), std::move(readSectors),
                      std::move(writeArchive), std::move(progress), std::move(token));
}

QString AudioCDRip::publish(const QString &stagingName, const AudioCDRipDestination &destination,
                            CancellationToken token, bool startInMoveMode, ClaimRecorder recordClaim) const {
    token.check();
    requireMounted(destination);
    const QString name = folderName();
    bool moveMode = startInMoveMode;
    for (int n = 1; n <= 999; ++n) {
        const QString candidate =
            n == 1 ? name : name + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')');
        if (!moveMode) {
            try {
                if (SafeFile::renameExclusive(destination.handle(), stagingName, destination.handle(), candidate) ==
                    SafeFile::RenameResult::renamed)
                    return published(destination, candidate);
                moveMode = true;
            } catch (const PosixError &error) {
                if (error.code() == EEXIST || error.code() == ENOTEMPTY)
                    continue;
                throw;
            }
        }
        requireMounted(destination);
        if (moveOnto(destination.handle(), stagingName, candidate, recordClaim))
            return published(destination, candidate);
    }
    throw UserFacingError(QStringLiteral("Too many albums with this folder name. Choose a different destination."));
}

qint64 AudioCDRip::frameCount(double duration) { return std::llround(duration * 44100.0); }

QString AudioCDRip::trackFileName(const LocalTrack &track) {
    const QString number = QString::asprintf("%02d", track.trackNumber);
    return number + QLatin1Char(' ') + fileName(track.title, QStringLiteral("Track ") + number) +
           QStringLiteral(".flac");
}

QStringList AudioCDRip::reportHeader(const std::optional<QStringList> &readMethod, bool withArchive) const {
    QStringList lines;
    lines << QStringLiteral("Tavro CD Ripper · CD rip") << folderName()
          << QStringLiteral("FLAC · 16-bit · ") + PlaybackMath::rate(44100.0) + QStringLiteral(" · Stereo");
    if (readMethod)
        lines << *readMethod;
    else
        lines << QStringLiteral("Matching source reads with OS caching disabled. Decoded FLAC samples compared to the "
                                "source.")
              << QStringLiteral("Read method: mounted audio tracks. Drive offset correction unavailable.");
    if (withArchive)
        lines << QStringLiteral("Verified archive: Disc Image/Disc.flac and Disc Image/Disc.cue");
    lines << QStringLiteral("MusicBrainz disc ID: ") + disc.musicBrainzID.value_or(QStringLiteral("Unavailable"))
          << QStringLiteral("Tavro TOC SHA-256: ") + AudioCDRipRecord::tocHash(disc.id.tableOfContents)
          << QStringLiteral("MusicBrainz release ID: ") +
                 (metadata ? metadata->releaseID.toString(QUuid::WithoutBraces).toLower()
                           : QStringLiteral("Unavailable"))
          << QStringLiteral("Disc number: ") + QString::number(discNumber()) << QString();
    return lines;
}

QString AudioCDRip::reportLine(const AudioCDRipRecord::VerifiedTrack &track) const {
    QString line = track.fileName.chopped(int(QStringLiteral(".flac").size())) + QStringLiteral(" · ") +
                   QString::number(track.frames) + QStringLiteral(" frames · PCM SHA-256 ") + track.pcmSHA256;
    if (disc.preEmphasizedTracks.count(track.number))
        line += QStringLiteral(" · CD pre-emphasis preserved");
    return line;
}

} // namespace tavro
