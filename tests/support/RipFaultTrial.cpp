#include "support/RipFaultTrial.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "model/InspectorDiscSource.h"
#include "platform/SimulatedCDDrive.h"
#include "reader/CDDriveOffset.h"
#include "reader/MacCDSectorDevice.h"
#include "reader/SecureCDReader.h"
#include "rip/AudioCDRipCleanup.h"
#include "rip/FlacDecoder.h"
#include "support/FakeSystem.h"
#include "support/SimulatedDisc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <random>

namespace tavro::test {

namespace {

using Drive = SimulatedCDDrive;
using Fault = Drive::Fault;

const QString removed = QStringLiteral("The CD was removed during ripping.");
const QString driveGone = QStringLiteral("The CD drive was disconnected during ripping.");

QStringList entries(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

Task<void> ignoreProgress(AudioCDRip::Progress) { co_return; }

struct Draw {
    std::mt19937_64 random;
    explicit Draw(quint64 seed) : random(seed) {}
    qint64 between(qint64 lo, qint64 hi) { return std::uniform_int_distribution<qint64>(lo, hi)(random); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random); }
};

const char *faultName(int kind) {
    static const char *names[] = {"unstable", "never-same", "c2", "unreadable", "undelivered", "wrong-once"};
    return names[kind];
}

// The samples of a FLAC file, 16-bit little-endian interleaved; empty when it cannot be decoded.
QByteArray decode(const QString &path) {
    try {
        FlacDecoder decoder(path);
        QByteArray pcm(decoder.format().frames * 4, Qt::Uninitialized);
        qint64 done = 0;
        while (done < decoder.format().frames) {
            const qint64 got = decoder.read(reinterpret_cast<std::int16_t *>(pcm.data() + done * 4),
                                            decoder.format().frames - done);
            if (got <= 0)
                return {};
            done += got;
        }
        return pcm;
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

bool RipFaultTrial::violates() const {
    return (claimsIndependent && audioMatches != true && !copiedC2Unfilled) || (!saved && !clearFailure) ||
           !leftovers.isEmpty();
}

RipFaultTrial RipFaultTrial::run(quint64 seed, const QString &folder) {
    Draw draw(seed);
    RipFaultTrial trial;

    // The disc.
    const int trackCount = int(draw.between(1, 5));
    const qint64 total = draw.chance(0.4) ? draw.between(300, 3000) : draw.between(4200, 7000);
    std::vector<qint64> tracks(std::size_t(trackCount), 60);
    for (qint64 left = total - 60 * trackCount; left > 0;) {
        const qint64 piece = std::min(left, draw.between(1, total));
        tracks[std::size_t(draw.between(0, trackCount - 1))] += piece;
        left -= piece;
    }
    const qint64 pregap = draw.chance(0.3) ? draw.between(1, 150) : 0;
    const Drive::Disc disc = Drive::Disc::withTracks(tracks, pregap, seed * 7 + 1);
    const SectorRange program = disc.program();

    // The drive.
    Drive::Settings settings;
    settings.vendor = QStringLiteral("HL-DT-ST");
    settings.product = QStringLiteral("DVDRAM GH24NSB0");
    settings.readOffset = int(draw.between(-700, 700));
    settings.byteOrder = draw.chance(0.5) ? Drive::ByteOrder::littleEndian : Drive::ByteOrder::bigEndian;
    settings.c2 = std::array{Drive::C2::supported, Drive::C2::rejected, Drive::C2::ignored,
                             Drive::C2::garbled}[std::size_t(draw.between(0, 3))];
    switch (draw.between(0, 3)) {
    case 0:
        settings.cacheSectors = 0;
        break;
    case 1:
        settings.cacheSectors = int(draw.between(1, 600));
        break;
    case 2:
        settings.cacheSectors = int(draw.between(1, 3000));
        break;
    default:
        settings.cacheSectors = int(program.upper + draw.between(0, 1500)); // larger than the disc
        break;
    }
    settings.bufferAnswer = draw.chance(0.3) ? Drive::Settings::BufferAnswer::none : Drive::Settings::BufferAnswer::cache;
    // Some drives state less than they cache (drawn aside, so the other draws stay as they were);
    // only caches under 4,000 sectors, which 4,096 sectors read elsewhere overflow.
    Draw aside(seed ^ 0x5354415445ull);
    if (settings.bufferAnswer == Drive::Settings::BufferAnswer::cache && settings.cacheSectors < 4000 &&
        aside.chance(0.3)) {
        settings.bufferAnswer = Drive::Settings::BufferAnswer::stated;
        settings.statedBufferKilobytes = int(std::array{64, 128, 512, 2048}[std::size_t(aside.between(0, 3))]);
    }
    settings.leadOutOverread = draw.chance(0.5) ? 10 : 0;

    QStringList faults;
    for (qint64 n = draw.between(0, 4); n > 0; --n) {
        const qint64 sector = draw.between(program.lower, program.upper - 1);
        const int kind = int(draw.between(0, 5));
        const int times = int(draw.between(1, 4));
        Drive::FaultScript script;
        switch (kind) {
        case 0:
            script.reads.assign(std::size_t(times), Fault::garbage);
            break;
        case 1:
            script.afterwards = Fault::garbage;
            break;
        case 2:
            script.reads.assign(std::size_t(times), Fault::c2Garbage);
            break;
        case 3:
            script.reads.assign(std::size_t(times), Fault::readError);
            break;
        case 4:
            script.reads.assign(std::size_t(std::min(times, 2)), Fault::unfilled);
            break;
        default:
            script.reads = {Fault::wrongValue};
            break;
        }
        settings.faults[sector] = script;
        faults << QStringLiteral("%1@%2×%3").arg(QLatin1String(faultName(kind))).arg(sector).arg(times);
    }
    QString event = QStringLiteral("none");
    if (draw.chance(0.2)) {
        const auto kind = std::array{Drive::MediumEvent::Kind::removal, Drive::MediumEvent::Kind::swap,
                                     Drive::MediumEvent::Kind::disconnect}[std::size_t(draw.between(0, 2))];
        const int command = int(draw.between(1, 2 * total / 64 + 40));
        std::optional<Drive::Disc> replacement;
        if (kind == Drive::MediumEvent::Kind::swap)
            replacement = Drive::Disc::withTracks({total}, 0, seed + 99);
        settings.events.push_back({kind, command, draw.chance(0.5), replacement});
        event = QStringLiteral("%1@%2").arg(kind == Drive::MediumEvent::Kind::removal ? "removal"
                                            : kind == Drive::MediumEvent::Kind::swap  ? "swap"
                                                                                      : "disconnect")
                    .arg(command);
    }
    // One disc in three behind the command layer of a real drive: one READ CD form accepted, a
    // limit per command, and a sector the driver leaves unfilled. Drawn last, so that the rest of
    // each seed's disc stays as it was.
    QString layer = QStringLiteral("direct");
    if (draw.chance(1.0 / 3)) {
        const auto form = static_cast<Drive::ReadForm>(draw.between(0, 3));
        settings.commands = Drive::Commands::acceptingOnly(form);
        // 33 sectors or more: the transport's commands can hold whole multiples of 32.
        settings.maxSectorsPerCommand = int(draw.between(33, 256));
        const qint64 sector = draw.between(program.lower, program.upper - 1);
        const int times = int(draw.between(1, 2));
        if (!settings.faults.count(sector)) {
            settings.faults[sector].reads.assign(std::size_t(times), Fault::unfilled);
            faults << QStringLiteral("%1@%2×%3").arg(QLatin1String(faultName(4))).arg(sector).arg(times);
        }
        layer = QStringLiteral("SG_IO (form %1, %2 sectors per command)").arg(int(form)).arg(settings.maxSectorsPerCommand);
    }
    trial.commandLayer = settings.commands.sgio;
    const bool unfilled = std::any_of(settings.faults.begin(), settings.faults.end(), [](const auto &entry) {
        const auto &reads = entry.second.reads;
        return std::find(reads.begin(), reads.end(), Fault::unfilled) != reads.end();
    });
    trial.copiedC2Unfilled = trial.commandLayer && settings.c2 == Drive::C2::supported && unfilled;

    QStringList lengths;
    for (qint64 length : tracks)
        lengths << QString::number(length);
    trial.description =
        QStringLiteral("seed %1: tracks %2, pregap %3, offset %4, %5, C2 %6, cache %7 (%8), overread %9, faults [%10], event %11, %12")
            .arg(seed)
            .arg(lengths.join(QLatin1Char('+')))
            .arg(pregap)
            .arg(settings.readOffset)
            .arg(settings.byteOrder == Drive::ByteOrder::littleEndian ? "little-endian" : "big-endian")
            .arg(int(settings.c2))
            .arg(settings.cacheSectors)
            .arg(settings.bufferAnswer == Drive::Settings::BufferAnswer::none     ? QStringLiteral("not stated")
                 : settings.bufferAnswer == Drive::Settings::BufferAnswer::stated ? QStringLiteral("stated as %1 KB")
                                                                                        .arg(settings.statedBufferKilobytes)
                                                                                  : QStringLiteral("stated"))
            .arg(settings.leadOutOverread)
            .arg(faults.join(QLatin1Char(' ')))
            .arg(event, layer);

    // The volume, the drive's offset listed, the plan.
    FakeSystem system;
    SimulatedDriveVolume cd(system, folder + QStringLiteral("/Audio CD"), disc, settings, QStringLiteral("sr0"),
                            SimulatedDriveVolume::TrackFiles::asReadByDrive);
    AppPaths::setCachesFolder(folder + QStringLiteral("/Caches"));
    {
        const QString cache = CDDriveOffset::cacheFile();
        QDir().mkpath(QFileInfo(cache).absolutePath());
        QFile page(cache);
        if (page.open(QIODevice::WriteOnly))
            page.write(QStringLiteral("<table><tr><th>CD Drive</th><th>Correction Offset</th></tr>\n"
                                      "<tr><td>LG Electronics - DVDRAM GH24NSB0</td><td>%1</td><td>25</td><td>100%</td></tr>\n")
                           .arg(settings.readOffset)
                           .toLatin1());
    }
    AudioCDRip rip;
    rip.disc = AudioCDDisc(InspectorDiscSource::load(cd.volume.path()));
    rip.tracks = rip.disc.tracks;
    rip.album = QStringLiteral("Fault Lines");
    rip.albumArtist = QStringLiteral("The Scratches");
    for (auto &track : rip.tracks)
        track.title = QStringLiteral("Song %1").arg(track.trackNumber);
    const QByteArray tableOfContents = InspectorDiscSource::readTableOfContents(cd.volume.path());

    const QString destination = folder + QStringLiteral("/Music");
    const QString journal = folder + QStringLiteral("/Cleanup");
    QDir().mkpath(destination);
    AudioCDRipCleanup::Volumes volumes{
        [](std::optional<QStringList>) { return std::vector<AudioCDRipCleanup::Volume>{}; },
        [](const QString &) { return std::optional<QString>(QStringLiteral("TEST-VOLUME")); }};
    AudioCDRipCleanup cleanup(journal, volumes);
    CancellationToken token;
    QString album;
    try {
        const auto reader = syncWait(MacCDSectorDevice::reader(rip, tableOfContents, false, token));
        trial.secure = reader.has_value();
        AudioCDRip::ProgressCallback progress = ignoreProgress;
        album = syncWait(rip.save(destination, cleanup, reader.value_or(AudioCDRip::ReadSectors()), {}, progress, token));
        trial.saved = true;
    } catch (const std::exception &error) {
        trial.failure = describe(error);
    }
    AppPaths::setCachesFolder(QString());

    static const QRegularExpression unverified(
        QStringLiteral("^Track [0-9]+, CD sector [0-9]+: repeated reads couldn’t verify the audio(%1)?\\.$")
            .arg(QRegularExpression::escape(SecureCDReader::cacheClause)));
    trial.clearFailure = trial.saved || trial.failure == removed || trial.failure == driveGone ||
                         unverified.match(trial.failure).hasMatch();

    if (trial.saved) {
        QFile reportFile(album + QStringLiteral("/Rip Verification.txt"));
        const QStringList report = reportFile.open(QIODevice::ReadOnly)
                                       ? QString::fromUtf8(reportFile.readAll()).split(QLatin1Char('\n'))
                                       : QStringList();
        for (const QString &line : report)
            if (line.startsWith(QStringLiteral("Read method:")))
                trial.readMethod = line;
        trial.claimsIndependent =
            trial.readMethod == SecureCDReader::readMethodLine(SecureCDReader::Repeats::independent);
        if (trial.secure) {
            // The truth after offset correction, with the silence the report owns up to at the edges.
            static const QRegularExpression edges(QStringLiteral(
                "^Unavailable disc-edge samples filled with silence: ([0-9]+) at the start, ([0-9]+) at the end\\.$"));
            qint64 lead = -1, trail = -1;
            for (const QString &line : report)
                if (const auto match = edges.match(line); match.hasMatch())
                    lead = match.captured(1).toLongLong(), trail = match.captured(2).toLongLong();
            bool matches = lead >= 0;
            for (const LocalTrack &track : rip.tracks) {
                QByteArray want = trackPCM(disc, track.trackNumber);
                if (track.trackNumber == rip.tracks.front().trackNumber)
                    std::fill_n(want.data(), std::min<qint64>(lead * 4, want.size()), '\0');
                if (track.trackNumber == rip.tracks.back().trackNumber)
                    std::fill_n(want.data() + want.size() - std::min<qint64>(trail * 4, want.size()),
                                std::min<qint64>(trail * 4, want.size()), '\0');
                matches = matches && decode(album + QLatin1Char('/') + AudioCDRip::trackFileName(track)) == want;
            }
            trial.audioMatches = matches;
        }
        const QStringList kept = entries(destination);
        if (kept != QStringList{QFileInfo(album).fileName()})
            trial.leftovers << QStringLiteral("destination: ") + kept.join(QLatin1Char(','));
        for (const QString &name : entries(album))
            if (!name.endsWith(QStringLiteral(".flac")) && name != QStringLiteral("Rip Verification.txt"))
                trial.leftovers << QStringLiteral("album: ") + name;
    } else if (!entries(destination).isEmpty()) {
        trial.leftovers << QStringLiteral("destination: ") + entries(destination).join(QLatin1Char(','));
    }
    if (!entries(journal).isEmpty())
        trial.leftovers << QStringLiteral("journal: ") + entries(journal).join(QLatin1Char(','));
    return trial;
}

} // namespace tavro::test
