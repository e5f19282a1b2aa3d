/*
 * Checks the cover addresses an AudioCDMetadata gives and what its equality compares. Both groups
 * start from edition(), which returns the same fully filled value on each call, so a test can
 * alter one copy and compare it with another. Cover addresses are built from the configured
 * Services base unless a base is passed in; ServicesScope changes that shared setting for one test
 * and puts it back.
 */
#include "metadata/AudioCDMetadata.h"

#include "common/Services.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavro;

namespace {

// Every optional field has a value, so that resetting one is a real change in the equality test.
// The IDs are written in upper case to show that the addresses come out in lower case.
AudioCDMetadata edition() {
    AudioCDMetadata e;
    e.releaseID = QUuid(QStringLiteral("6F1E2C3D-4B5A-4978-8C6D-5E4F3A2B1C0D"));
    e.title = QStringLiteral("Night Ferry");
    e.artist = QStringLiteral("Harbour Lights");
    e.barcode = QStringLiteral("0123456789012");
    e.tracks = {{1, QStringLiteral("Departure"), QStringLiteral("Harbour Lights")},
                {2, QStringLiteral("Open Water"), QStringLiteral("Harbour Lights feat. Gull")}};
    e.releaseGroupID = QUuid(QStringLiteral("A1B2C3D4-E5F6-4789-9ABC-DEF012345678"));
    e.firstReleaseDate = QStringLiteral("1971");
    e.editionDate = QStringLiteral("1999-03-01");
    e.country = QStringLiteral("GB");
    e.labels = {QStringLiteral("Pier Records")};
    e.catalogNumbers = {QStringLiteral("PIER 7")};
    e.discNumber = 1;
    e.discCount = 2;
    return e;
}

struct ServicesScope {
    // Initialised before the constructor body runs, so it holds the settings from before the
    // change. The destructor restores them even when a failed ASSERT leaves the test early.
    Services saved = Services::current();
    explicit ServicesScope(const QUrl &coverArtBase) {
        Services changed = saved;
        changed.coverArtBase = coverArtBase;
        Services::setCurrent(changed);
    }
    ~ServicesScope() { Services::setCurrent(saved); }
};

} // namespace

// The order matters: the cover of the exact release comes before the more general one of its
// release group.
TEST(AudioCDMetadataCovers, ReleaseThenReleaseGroupInLowerCase) {
    const auto covers = edition().covers();
    ASSERT_EQ(covers.size(), 2);
    EXPECT_EQ(covers[0].toString(),
              QStringLiteral("https://coverartarchive.org/release/6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d/front-500"));
    EXPECT_EQ(covers[1].toString(),
              QStringLiteral("https://coverartarchive.org/release-group/a1b2c3d4-e5f6-4789-9abc-def012345678/front-500"));
}

TEST(AudioCDMetadataCovers, WithoutReleaseGroupOnlyTheRelease) {
    AudioCDMetadata e = edition();
    e.releaseGroupID.reset();
    const auto covers = e.covers();
    ASSERT_EQ(covers.size(), 1);
    EXPECT_TRUE(covers[0].path().startsWith(QStringLiteral("/release/")));
}

TEST(AudioCDMetadataCovers, FollowTheConfiguredBase) {
    // The base has a path of its own, and "/caa/" must stay in front of "release/" in the result.
    ServicesScope scope(QUrl(QStringLiteral("http://127.0.0.1:8123/caa/")));
    const auto covers = edition().covers();
    ASSERT_EQ(covers.size(), 2);
    EXPECT_EQ(covers[0].toString(),
              QStringLiteral("http://127.0.0.1:8123/caa/release/6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d/front-500"));
    // A base passed as an argument wins over the configured one while the scope is still active.
    EXPECT_EQ(edition().covers(QUrl(QStringLiteral("https://covers.test/")))[1].host(), QStringLiteral("covers.test"));
    // A root written without its final slash still gives paths under that host.
    EXPECT_EQ(edition().covers(QUrl(QStringLiteral("https://covers.test")))[0].toString(),
              QStringLiteral("https://covers.test/release/6f1e2c3d-4b5a-4978-8c6d-5e4f3a2b1c0d/front-500"));
}

TEST(AudioCDMetadataCovers, AnUnusableBaseGivesNoAddress) {
    // An empty base must give an empty list, not relative addresses that have no host.
    EXPECT_TRUE(edition().covers(QUrl()).isEmpty());
}

// Each change is applied to a fresh edition and must by itself make it unequal. A field added to
// AudioCDMetadata needs a value in edition() and a change in this list, or nothing here notices
// when the comparison leaves it out.
TEST(AudioCDMetadataEquality, ComparesEveryField) {
    const AudioCDMetadata base = edition();
    EXPECT_EQ(base, edition());
    const std::vector<std::function<void(AudioCDMetadata &)>> changes = {
        [](AudioCDMetadata &e) { e.releaseID = QUuid::createUuid(); },
        [](AudioCDMetadata &e) { e.title += QLatin1Char(' '); },
        [](AudioCDMetadata &e) { e.artist = QStringLiteral("harbour lights"); },
        [](AudioCDMetadata &e) { e.barcode.reset(); },
        [](AudioCDMetadata &e) { e.tracks[1].title = QStringLiteral("Open water"); },
        [](AudioCDMetadata &e) { e.tracks[0].position = 3; },
        [](AudioCDMetadata &e) { e.tracks.pop_back(); },
        [](AudioCDMetadata &e) { e.releaseGroupID.reset(); },
        [](AudioCDMetadata &e) { e.firstReleaseDate = QString(); }, // present but empty is not absent
        [](AudioCDMetadata &e) { e.editionDate.reset(); },
        [](AudioCDMetadata &e) { e.country = QStringLiteral("US"); },
        [](AudioCDMetadata &e) { e.labels.append(QStringLiteral("Quay")); },
        [](AudioCDMetadata &e) { e.catalogNumbers.clear(); },
        [](AudioCDMetadata &e) { e.discNumber = 2; }, // the second CD of the same release
        [](AudioCDMetadata &e) { e.discCount.reset(); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        AudioCDMetadata changed = edition();
        changes[i](changed);
        // The index tells which entry of the list went unnoticed, counting from 0.
        EXPECT_FALSE(changed == base) << "change " << i;
    }
}

// "é" can be one code point, U+00E9, or an "e" followed by the combining accent U+0301. QString's
// own comparison treats these as different, so equality has to normalise the texts first,
// including those inside tracks and the label list.
TEST(AudioCDMetadataEquality, CanonicallyEquivalentTextsAreEqual) {
    AudioCDMetadata composed = edition();
    AudioCDMetadata decomposed = edition();
    composed.title = QString::fromUtf8("Caf\u00e9");
    decomposed.title = QString::fromUtf8("Cafe\u0301");
    composed.tracks[0].artist = QString::fromUtf8("Beyonc\u00e9");
    decomposed.tracks[0].artist = QString::fromUtf8("Beyonce\u0301");
    composed.labels = {QString::fromUtf8("\u00c5ngel")};
    decomposed.labels = {QString::fromUtf8("A\u030angel")};
    EXPECT_EQ(composed, decomposed);
}
