// Random damaged discs on the simulated drive, ripped through the reader entry and the staged
// save, some through the emulated SG_IO command layer: a rip whose report vouches for independent
// repeat reads holds the disc's audio, every failure says clearly why, and nothing is left behind.
// The long run is bench/RipFaultBench.cpp.
#include "support/RipFaultTrial.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace tavro;

TEST(RipFaultInjection, NoRipVouchesForAudioItDidNotReadTwice) {
    constexpr quint64 firstSeed = 2026121800;
    constexpr int discs = 36;
    int saved = 0, vouched = 0, failed = 0, throughCommands = 0;
    for (int i = 0; i < discs; ++i) {
        test::TempDir dir;
        const test::RipFaultTrial trial = test::RipFaultTrial::run(firstSeed + quint64(i), dir.path());
        EXPECT_FALSE(trial.violates()) << trial.description.toStdString() << "\n  read method: "
                                       << trial.readMethod.toStdString() << "\n  failure: "
                                       << trial.failure.toStdString() << "\n  leftovers: "
                                       << trial.leftovers.join(QLatin1Char(';')).toStdString()
                                       << "\n  C2 commands given DMA of an odd length: " << trial.oddC2DMA;
        saved += trial.saved;
        vouched += trial.claimsIndependent;
        failed += !trial.saved;
        throughCommands += trial.commandLayer && trial.claimsIndependent;
    }
    // The draw reaches every outcome.
    EXPECT_GT(vouched, 0);
    EXPECT_GT(saved, vouched);
    EXPECT_GT(failed, 0);
    EXPECT_GT(throughCommands, 0);
}

TEST(RipFaultInjection, NoRipVouchesForSilenceNextToDamage) {
    // A sector the driver never fills, next to sectors the reader re-reads one at a time, through
    // the command layer with C2 pointers and without: the rip fails clearly or holds the disc's
    // audio, never silence in its place.
    using Kind = test::RipFaultTrial::Neighbourhood;
    struct Case {
        Kind kind;
        int cacheSectors;
    };
    const Case cases[] = {{Kind::damagedRun, 1000}, {Kind::damagedSector, 1000}, {Kind::pregap, 0}, {Kind::pregap, 30}};
    quint64 seed = 2026121900;
    for (const Case &c : cases)
        for (const bool c2 : {false, true}) {
            test::TempDir dir;
            const test::RipFaultTrial trial = test::RipFaultTrial::neighbours(c.kind, c2, c.cacheSectors, ++seed, dir.path());
            EXPECT_FALSE(trial.violates()) << trial.description.toStdString() << "\n  read method: "
                                           << trial.readMethod.toStdString() << "\n  failure: "
                                           << trial.failure.toStdString();
            EXPECT_NE(trial.audioMatches, std::optional<bool>(false)) << trial.description.toStdString();
            EXPECT_TRUE(trial.secure) << trial.description.toStdString();
        }
}

TEST(RipFaultInjection, ADiscChangedAtAnyMomentEndsTheRipAndAResetTheKernelSawEndsNone) {
    // Through the command layer, at each moment whose reads tolerate failures: another disc
    // behind the same medium identity ends the rip as removed, with nothing saved; a reset with the
    // same disc in, which a status check from elsewhere met, is ripped on to the disc's audio.
    using Trial = test::RipFaultTrial;
    quint64 seed = 2026122000;
    for (const Trial::Moment moment : Trial::moments) {
        ++seed;
        for (const Trial::Change change : {Trial::Change::unnoticedSwap, Trial::Change::kernelReset}) {
            test::TempDir dir;
            const Trial trial = Trial::at(moment, change, seed, dir.path());
            SCOPED_TRACE(trial.description.toStdString());
            EXPECT_FALSE(trial.violates()) << "read method: " << trial.readMethod.toStdString()
                                           << "\n  failure: " << trial.failure.toStdString() << "\n  leftovers: "
                                           << trial.leftovers.join(QLatin1Char(';')).toStdString();
            if (change == Trial::Change::unnoticedSwap) {
                EXPECT_FALSE(trial.saved);
                EXPECT_EQ(trial.failure.toStdString(), "The CD was removed during ripping.");
            } else {
                EXPECT_TRUE(trial.saved) << trial.failure.toStdString();
                EXPECT_TRUE(trial.secure);
                EXPECT_EQ(trial.audioMatches, std::optional<bool>(true));
            }
        }
    }
}
