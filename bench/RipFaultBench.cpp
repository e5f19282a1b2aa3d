// The long run of the fault-injection test: many random damaged discs on the simulated drive,
// each ripped through the reader entry and the staged save (tests/support/RipFaultTrial.h), with
// figures on what was saved, what the reports vouched for, and every broken promise listed.
// Then the cost of re-reads: two scratched discs (60,000 sectors with 20 scratches of 100, and 74
// minutes with 20 scratches of 50 to 150 sectors) next to the same discs clean, in drive sectors
// read; the 74-minute disc may cost at most 4 times its clean rip.
//
//   build/bench_RipFaultBench [first seed] [discs] [folder] [trials per moment]
#include "support/RipFaultTrial.h"

#include "common/Errors.h"
#include "reader/SecureCDReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <map>

// Drives RipFaultTrial through three stages, random damage, scratched discs, and a change at a
// chosen moment of the rip, and reduces the trials to counters printed after each stage. Each
// trial gets a temporary folder of its own and passes nothing to the next except those counters.
// The stages share the first seed and the violations count. The exit status is 0 only when no
// trial broke a promise and no scratched disc went over its limit, otherwise 2; it is 1 when the
// first stage cannot create a folder.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number turns into 0 here, as it does for the counts below; a count of 0
    // skips its loop.
    const quint64 first = argc > 1 ? QByteArray(argv[1]).toULongLong() : 1;
    const int discs = argc > 2 ? QByteArray(argv[2]).toInt() : 400;
    const QString parent = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();

    int saved = 0, secure = 0, vouched = 0, vouchedRight = 0, notVouchedWrong = 0, violations = 0;
    int layered = 0, layeredVouched = 0, layeredVouchedRight = 0, neighbours = 0, neighboursVouchedWrong = 0;
    int resetDiscs = 0, resetSaved = 0, changedDiscs = 0, changedSaved = 0;
    std::map<QString, int> methods, failures;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < discs; ++i) {
        // Declared inside the loop, so the saved audio of a disc is deleted before the next one
        // and disk use does not grow with the number of discs.
        QTemporaryDir folder(parent + QStringLiteral("/tavro-fault-bench-XXXXXX"));
        if (!folder.isValid()) {
            std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(parent));
            return 1;
        }
        // Disc i gets seed first + i, so a single disc can be tried again by giving its seed as
        // the first and a count of 1.
        const auto trial = tavro::test::RipFaultTrial::run(first + quint64(i), folder.path());
        // The flags are added as 0 or 1, so each line counts the discs for which its whole
        // condition holds.
        saved += trial.saved;
        secure += trial.saved && trial.secure;
        vouched += trial.claimsIndependent;
        // audioMatches is optional and empty when the audio was not checked. Comparing with true
        // leaves unchecked audio out of the right ones, and comparing with false, as in the next
        // line, leaves it out of the wrong ones.
        vouchedRight += trial.claimsIndependent && trial.audioMatches == true;
        notVouchedWrong += trial.saved && !trial.claimsIndependent && trial.audioMatches == false;
        layered += trial.commandLayer;
        layeredVouched += trial.commandLayer && trial.claimsIndependent;
        layeredVouchedRight += trial.commandLayer && trial.claimsIndependent && trial.audioMatches == true;
        neighbours += trial.damagedNeighbours;
        resetDiscs += trial.resetOnly;
        resetSaved += trial.resetOnly && trial.saved;
        changedDiscs += trial.discChanged;
        // Only saves from the secure reader count here; a changed disc saved from its mounted
        // tracks does not.
        changedSaved += trial.discChanged && trial.saved && trial.secure;
        // Here unchecked audio counts as wrong, because a report that vouches for it has nothing
        // to back it.
        neighboursVouchedWrong += trial.damagedNeighbours && trial.claimsIndependent && trial.audioMatches != true;
        // Saved discs are grouped by read method, the others by failure text. Messages about
        // unverified repeated reads name a track and a sector, so they are folded into two fixed
        // texts, with and without the cache clause. Failures at sector 1000 of track 3 and sector
        // 52,000 of track 7 thus share one line with a count of 2, not a line each.
        if (trial.saved)
            ++methods[trial.readMethod];
        else
            ++failures[!trial.failure.contains(QStringLiteral("repeated reads couldn’t verify")) ? trial.failure
                       : trial.failure.endsWith(tavro::SecureCDReader::cacheClause + QLatin1Char('.'))
                           ? QStringLiteral("Track N, CD sector S: repeated reads couldn’t verify the audio") +
                                 tavro::SecureCDReader::cacheClause + QLatin1Char('.')
                           : QStringLiteral("Track N, CD sector S: repeated reads couldn’t verify the audio.")];
        // The variable counts as set even when it is empty. The listing is extra output and leaves
        // the violations count alone.
        if (qEnvironmentVariableIsSet("TAVRO_BENCH_VERBOSE") && trial.saved && trial.audioMatches == false)
            std::printf("wrong audio, not vouched: %s\n  %s\n", qPrintable(trial.description), qPrintable(trial.readMethod));
        if (trial.violates()) {
            ++violations;
            std::printf("VIOLATION %s\n  read method: %s\n  audio matches: %s\n  failure: %s\n  leftovers: %s\n",
                        qPrintable(trial.description), qPrintable(trial.readMethod),
                        trial.audioMatches ? (*trial.audioMatches ? "yes" : "no") : "not checked",
                        qPrintable(trial.failure), qPrintable(trial.leftovers.join(QLatin1Char(';'))));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last seed is first + discs - 1: 400 discs from seed 1 end at 400.
    std::printf("discs: %d (seeds %llu to %llu), %.1f s\n", discs, static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + quint64(discs) - 1), seconds);
    // secure is counted only for saved discs, so the difference is the number saved another way
    // and cannot go below 0.
    std::printf("saved: %d (%d read securely, %d from the mounted tracks)\n", saved, secure, saved - secure);
    for (const auto &[method, count] : methods)
        std::printf("  %4d  %s\n", count, qPrintable(method));
    std::printf("reports vouching for independent repeat reads: %d, audio right in %d\n", vouched, vouchedRight);
    std::printf("  through the SG_IO command layer: %d discs, %d vouched for, audio right in %d\n", layered,
                layeredVouched, layeredVouchedRight);
    std::printf("  damaged sectors before an unfilled one, through SG_IO: %d discs, %d vouched for with wrong audio\n",
                neighbours, neighboursVouchedWrong);
    std::printf("secure rips not vouched for whose audio differs from the disc: %d\n", notVouchedWrong);
    std::printf("drives that reset themselves with the disc in: %d, saved: %d\n", resetDiscs, resetSaved);
    std::printf("discs changed while the rip read: %d, saved from the secure reader: %d\n", changedDiscs, changedSaved);
    std::printf("failed: %d\n", discs - saved);
    for (const auto &[failure, count] : failures)
        std::printf("  %4d  %s\n", count, qPrintable(failure));
    // Scratched discs against the same discs clean.
    struct Scratched {
        const char *name;
        qint64 sectors;
        qint64 shortest, longest;
        double limit; // of the ratio to the clean rip; 0 for none
    };
    const Scratched scratchedDiscs[] = {{"60,000 sectors, 20 scratches of 100", 60000, 100, 100, 0},
                                        {"74 minutes, 20 scratches of 50 to 150", 74 * 60 * 75, 50, 150, 4}};
    bool tooCostly = false;
    for (const Scratched &disc : scratchedDiscs) {
        // Holds the sectors read for the clean disc. It lives outside the inner loop because the
        // scratched pass is measured against it, so the pass with 0 scratches must come first.
        qint64 clean = 0;
        for (const int scratches : {0, 20}) {
            QTemporaryDir folder(parent + QStringLiteral("/tavro-fault-bench-XXXXXX"));
            const auto begin = std::chrono::steady_clock::now();
            // Both passes use the same seed, so the clean and the scratched disc differ only in
            // the number of scratches asked for.
            const auto trial = tavro::test::RipFaultTrial::scratched(disc.sectors, scratches, disc.shortest, disc.longest,
                                                                     first, folder.path());
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            // Stricter than the random discs, where a clear failure is allowed: these must be
            // saved, and with audio checked as right.
            if (trial.violates() || !trial.saved || trial.audioMatches != true) {
                ++violations;
                std::printf("VIOLATION %s\n  saved %d, audio matches %d, failure: %s\n", qPrintable(trial.description),
                            trial.saved, trial.audioMatches == true, qPrintable(trial.failure));
            }
            if (scratches == 0) {
                clean = trial.driveSectors;
                continue;
            }
            // With 333,000 sectors read clean and 999,000 scratched the ratio is 3.00, within the
            // limit of 4. If the clean pass read nothing, it is 0 instead of a division by zero.
            const double ratio = clean > 0 ? double(trial.driveSectors) / double(clean) : 0.0;
            std::printf("scratched disc, %s: the drive read %lld sectors, %.2f times the clean disc's %lld (%.1f s)\n",
                        disc.name, static_cast<long long>(trial.driveSectors), ratio, static_cast<long long>(clean), took);
            // The cost per doubtful sector counts only the reads beyond the clean rip: 70,000
            // against 60,000 with 2,000 doubtful sectors gives 5.0.
            std::printf("  doubtful sectors re-read: %lld, drive sectors read per doubtful sector: %.1f%s\n",
                        static_cast<long long>(trial.rereadSectors),
                        trial.rereadSectors > 0 ? double(trial.driveSectors - clean) / double(trial.rereadSectors) : 0.0,
                        trial.claimsIndependent ? ", vouched for" : ", not vouched for");
            if (disc.limit > 0) {
                std::printf("  target: at most %.0f times the clean disc's\n", disc.limit);
                // Once set, the flag stays set, so a later disc within its limit cannot hide an
                // earlier one over it.
                tooCostly = tooCostly || ratio > disc.limit;
            }
        }
    }
    // A swap behind the same medium identity and a reset the kernel saw, at each moment of a rip.
    using Trial = tavro::test::RipFaultTrial;
    const int perMoment = argc > 4 ? QByteArray(argv[4]).toInt() : 2;
    int swapsEnded = 0, swaps = 0, resetsRipped = 0, resets = 0;
    for (const Trial::Moment moment : Trial::moments)
        for (const Trial::Change change : {Trial::Change::unnoticedSwap, Trial::Change::kernelReset})
            for (int i = 0; i < perMoment; ++i) {
                QTemporaryDir folder(parent + QStringLiteral("/tavro-fault-bench-XXXXXX"));
                // The factors 31 and 7 spread the seeds over repeats and moments: first 1, repeat
                // 1 and moment value 2 give 1 + 31 + 14 = 46. The change is not part of the seed,
                // so a swap and a reset at the same moment start from the same one.
                const auto trial = Trial::at(moment, change, first + quint64(i) * 31 + quint64(moment) * 7, folder.path());
                if (change == Trial::Change::unnoticedSwap) {
                    ++swaps;
                    // Compares the whole message, so a swap that ends with another failure is not
                    // counted. If the wording of that message changes, this text must change with
                    // it.
                    swapsEnded += !trial.saved && trial.failure == QStringLiteral("The CD was removed during ripping.");
                } else {
                    ++resets;
                    // A reset counts as ripped only when the audio was checked and matches; a save
                    // alone is not enough.
                    resetsRipped += trial.saved && trial.audioMatches == true;
                }
                if (trial.violates()) {
                    ++violations;
                    std::printf("VIOLATION %s\n  read method: %s\n  failure: %s\n", qPrintable(trial.description),
                                qPrintable(trial.readMethod), qPrintable(trial.failure));
                }
            }
    std::printf("swaps behind the same medium identity at each moment: %d, ended as removed: %d\n", swaps, swapsEnded);
    std::printf("resets the kernel saw at each moment: %d, ripped to the disc's audio: %d\n", resets, resetsRipped);
    std::printf("broken promises (audio wrong under a vouching report, unclear failure, leftovers, a changed disc "
                "saved, a reset failing a good disc): %d\n",
                violations);
    // The cost limit is kept apart from the broken promises, so the count printed above can be 0
    // while the status is still 2.
    return violations == 0 && !tooCostly ? 0 : 2;
}
