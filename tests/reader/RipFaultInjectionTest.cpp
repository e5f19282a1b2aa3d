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
                                       << trial.leftovers.join(QLatin1Char(';')).toStdString();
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
