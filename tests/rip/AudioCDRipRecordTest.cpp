/*
 * Builds album folders on disk, each a text report beside track files, and checks when a folder
 * counts as a rip, which fields are read from it and how records travel to JSON and back. header()
 * and line() form a valid report, the tables alter one detail of it by replacing bytes, and
 * makeAlbum() writes the result for AudioCDRipRecord::read(). A refused folder gives an empty
 * optional, while malformed required JSON members throw a PosixError. Optional members that can't
 * be used read as absent in both directions.
 */
#include "rip/AudioCDRipRecord.h"

#include "common/Errors.h"
#include "common/JsonConventions.h"
#include "reader/SecureCDReader.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;

namespace {

const QString kReport = QStringLiteral("Rip Verification.txt");
// The three digests are each 64 lower-case hexadecimal characters and differ from one another, so
// a value that lands in the wrong field is noticed.
const QByteArray kH1(64, 'a');
const QByteArray kH2 = QByteArray("0123456789abcdef").repeated(4);
const QByteArray kToc = QByteArray("f00dfeed").repeated(8);

// Title and format are known by their position, the second and third line, and the later fields by
// their prefix. "Unavailable" stands for an unknown ID and reads as absent. The final double line
// feed makes the empty line that ends the header.
QByteArray header(const QByteArray &discID = "Unavailable", const QByteArray &releaseID = "Unavailable",
                  const QByteArray &discNumber = "1") {
    return "Tavro CD Ripper · CD rip\n"
           "Some Artist - Some Album\n"
           "FLAC · 16-bit · 44.1 kHz · Stereo\n"
           "Matching source reads with OS caching disabled. Decoded FLAC samples compared to the source.\n"
           "Read method: mounted audio tracks. Drive offset correction unavailable.\n"
           "MusicBrainz disc ID: " + discID + "\n"
           "Tavro TOC SHA-256: " + kToc + "\n"
           "MusicBrainz release ID: " + releaseID + "\n"
           "Disc number: " + discNumber + "\n\n";
}

// nnTitle is the two-digit number, a space and the title; with ".flac" added it is also the
// track's file name. The suffix follows the digest directly, so it has to bring its own separator.
QByteArray line(const QByteArray &nnTitle, const QByteArray &frames, const QByteArray &digest,
                const QByteArray &suffix = {}) {
    return nnTitle + " · " + frames + " frames · PCM SHA-256 " + digest + suffix + "\n";
}

const QByteArray kBody = line("01 Intro", "9261000", kH1) +
                         line("02 Second Song", "13071240", kH2, " · CD pre-emphasis preserved");
// Must stay in step with the titles in kBody, because each track line needs its file.
const QStringList kFiles = {QStringLiteral("01 Intro.flac"), QStringLiteral("02 Second Song.flac")};

// Creates missing parent folders and empties an existing file, so it serves to overwrite and to
// truncate too. It returns void because ASSERT macros need that; a failed one leaves only this
// helper, not the calling test.
void makeFile(const QString &path, const QByteArray &bytes = "fLaC") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// symlink() fails when the link's name is taken, so callers first remove the file that the link
// replaces.
void makeLink(const QString &target, const QString &link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// An album folder holding a report and the named track files.
QString makeAlbum(const QString &folder, const QByteArray &report, const QStringList &files = kFiles) {
    for (const QString &name : files)
        makeFile(folder + QLatin1Char('/') + name);
    makeFile(folder + QLatin1Char('/') + kReport, report);
    return folder;
}

} // namespace

TEST(AudioCDRipRecordRead, AcceptsOrRefusesReportTexts) {
    const QByteArray valid = header() + kBody;
    QByteArray atLimit = valid;
    // The padding goes into the title, where length changes no other rule. "Some Album" occurs
    // once, so the size comes out at 128,000 exactly, the largest that is accepted.
    atLimit.replace("Some Album", "Some Album" + QByteArray(128000 - valid.size(), 'x'));
    ASSERT_EQ(atLimit.size(), 128000);
    QByteArray hundred = header();
    // rightJustified() pads but doesn't cut: 1 becomes "01", and 100 stays three digits long.
    for (int n = 1; n <= 100; ++n)
        hundred += line(QByteArray::number(n).rightJustified(2, '0') + " T", "10", kH1);
    // The mark joins the space before it into one visible character. In a track line the space
    // must still count as the separator, whereas the same mark in the format line makes that line
    // unknown.
    const QByteArray combining = "01 \xCC\x81Intro";  // U+0301 right after the space
    // Unicode classes this as a decimal digit, so a general digit test would let it through; only
    // ASCII digits form a track number.
    const QByteArray fullWidthDigit = "\xEF\xBC\x91"; // U+FF11

    struct Case {
        const char *name;
        QByteArray report;
        bool accepted;
        // Lets a row rename the files along with the report, as "00 Intro.flac" goes with "00
        // Intro", so that the rule on numbers decides and not a missing file.
        QStringList files = kFiles;
    };
    // Replacements work on a copy because replace() changes its object. Header lines match by
    // canonical equivalence, so U+0387 passes for U+00B7, but file names must match exactly: a
    // composed é in the report does not find a decomposed one on disk. Frames run from 1 to
    // 264,600,000 inclusive; leading zeros are fine there, and a count too long for 64 bits is
    // refused rather than wrapped.
    const std::vector<Case> cases = {
        {"valid", valid, true},
        {"earlier first line", QByteArray(valid).replace("Tavro CD Ripper ·", "Tavro.VERDAN ·"), true},
        {"exactly 128,000 bytes", atLimit, true},
        {"128,001 bytes", QByteArray(atLimit).replace("Some Album", "Some Albumx"), false},
        {"empty", QByteArray(), false},
        {"CRLF line ends", QByteArray(valid).replace("\n", "\r\n"), false},
        {"no empty line", QByteArray(valid).replace("\n\n", "\n"), false},
        {"three header lines", "Tavro CD Ripper · CD rip\nA\nFLAC · 16-bit · 44.1 kHz\n\n" + kBody, false},
        {"four header lines", "Tavro CD Ripper · CD rip\nA\nFLAC · 16-bit · 44.1 kHz\nx\n\n" + kBody, true},
        {"unknown first line", QByteArray(valid).replace("CD rip\n", "CD ripper\n"), false},
        {"other format line", QByteArray(valid).replace("16-bit", "24-bit"), false},
        {"equivalent spelling of the header's middle dots", header().replace("\xC2\xB7", "\xCE\x87") + kBody, true},
        {"format line's last space carries a mark", QByteArray(valid).replace("16-bit · 44", "16-bit · \xCC\x81" "44"),
         false},
        {"invalid UTF-8", QByteArray(valid).replace("Some Artist", "Some \xFF" "Artist"), false},
        {"overlong UTF-8", QByteArray(valid).replace("Some Artist", "Some \xC0\xAF"), false},
        {"encoded surrogate", QByteArray(valid).replace("Some Artist", "Some \xED\xA0\x80"), false},
        {"truncated at the end", valid + "\xE2\x82", false},
        {"track number 00", QByteArray(valid).replace("01 Intro", "00 Intro"), false, {"00 Intro.flac", kFiles[1]}},
        {"one-digit number", QByteArray(valid).replace("01 Intro", "1 Intro"), false, {"1 Intro.flac", kFiles[1]}},
        {"non-ASCII digit", QByteArray(valid).replace("01 Intro", "0" + fullWidthDigit + " Intro"), false,
         {QString::fromUtf8("0" + fullWidthDigit + " Intro.flac"), kFiles[1]}},
        {"duplicate number", QByteArray(valid).replace("02 Second", "01 Second"), false,
         {kFiles[0], "01 Second Song.flac"}},
        {"numbers out of order", QByteArray(valid).replace("01 Intro", "03 Intro"), false,
         {"03 Intro.flac", kFiles[1]}},
        {"100 track lines", hundred, false, {}},
        {"no track line", header(), false},
        {"frames above the limit", QByteArray(valid).replace("9261000", "264600001"), false},
        {"frames at the limit", QByteArray(valid).replace("9261000", "264600000"), true},
        {"zero frames", QByteArray(valid).replace("9261000", "0"), false},
        {"frames beyond 64 bits", QByteArray(valid).replace("9261000", "99999999999999999999999"), false},
        {"leading zeros in frames", QByteArray(valid).replace("9261000", "0009261000"), true},
        {"upper-case digest", QByteArray(valid).replace(kH1, kH1.toUpper()), false},
        {"short digest", QByteArray(valid).replace(kH1, kH1.left(63)), false},
        {"unknown suffix", QByteArray(valid).replace(" · CD pre-emphasis preserved", " · copied"), false},
        {"stray body line", valid + "Log ends here\n", false},
        {"blank lines in the body", QByteArray(valid).replace(kH1 + "\n", kH1 + "\n\n\n"), true},
        {"title beginning with a combining mark", QByteArray(valid).replace("01 Intro", combining), true,
         {QString::fromUtf8(combining + ".flac"), kFiles[1]}},
        {"missing track file", valid, false, {kFiles[0]}},
        {"track file of another normalisation", QByteArray(valid).replace("Intro", "Caf\xC3\xA9"), false,
         {QString::fromUtf8("01 Cafe\xCC\x81.flac"), kFiles[1]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString folder = makeAlbum(dir.file(QStringLiteral("Album")), c.report, c.files);
        const auto record = AudioCDRipRecord::read(folder);
        EXPECT_EQ(record.has_value(), c.accepted);
    }
}

TEST(AudioCDRipRecordRead, RefusesLinkedEmptyOrMissingFiles) {
    const QByteArray valid = header() + kBody;
    struct Case {
        const char *name;
        // Gets a valid album to spoil and the temporary folder around it, where link targets can
        // lie outside the album.
        std::function<void(const QString &album, const QString &outside)> damage;
    };
    const std::vector<Case> cases = {
        {"track file of 0 bytes", [](const QString &album, const QString &) { makeFile(album + "/01 Intro.flac", {}); }},
        {"track file is a symbolic link",
         [](const QString &album, const QString &outside) {
             // The target is a regular file with content, so the link itself is the sole reason
             // for the refusal.
             makeFile(outside + "/elsewhere.flac");
             QFile::remove(album + "/01 Intro.flac");
             makeLink(outside + "/elsewhere.flac", album + "/01 Intro.flac");
         }},
        {"track file is a folder",
         [](const QString &album, const QString &) {
             // The file has to go first, as a folder can't be created over it.
             QFile::remove(album + "/01 Intro.flac");
             QDir().mkpath(album + "/01 Intro.flac");
         }},
        {"report is a symbolic link to a valid report",
         [valid](const QString &album, const QString &outside) {
             makeFile(outside + "/report.txt", valid);
             QFile::remove(album + "/" + kReport);
             makeLink(outside + "/report.txt", album + "/" + kReport);
         }},
        {"report is a folder",
         [](const QString &album, const QString &) {
             QFile::remove(album + "/" + kReport);
             QDir().mkpath(album + "/" + kReport);
         }},
        {"track file name that is not UTF-8",
         [valid](const QString &album, const QString &) {
             // The report names U+FFFD; the folder holds the byte 0xFF, which decodes to it.
             makeFile(album + "/" + kReport, QByteArray(valid).replace("01 Intro", "01 \xEF\xBF\xBD"));
             QFile::remove(album + "/01 Intro.flac");
             // A QString can't carry the lone byte 0xFF, so the path is put together as bytes and
             // opened with the system call. A comparison of decoded names would find a match here;
             // the refusal shows that the name's bytes count.
             const QByteArray raw = QFile::encodeName(album) + "/01 \xFF.flac";
             const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             // One byte of content, so that the file isn't refused for being empty.
             ASSERT_EQ(::write(fd, "x", 1), 1);
             ::close(fd);
         }},
        {"report missing", [](const QString &album, const QString &) { QFile::remove(album + "/" + kReport); }},
        {"report is a pipe",
         [](const QString &album, const QString &) {
             QFile::remove(album + "/" + kReport);
             // Opening a pipe for reading normally blocks until a writer comes, and none does
             // here. The read has to turn it down without waiting, or the test would hang.
             ASSERT_EQ(::mkfifo(QFile::encodeName(album + "/" + kReport).constData(), 0600), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString album = makeAlbum(dir.file(QStringLiteral("Album")), valid);
        // Shows that the album is good before the damage, so the refusal afterwards is due to the
        // damage alone.
        ASSERT_TRUE(AudioCDRipRecord::read(album));
        c.damage(album, dir.path());
        EXPECT_FALSE(AudioCDRipRecord::read(album));
    }
    test::TempDir dir;
    EXPECT_FALSE(AudioCDRipRecord::read(dir.file(QStringLiteral("nowhere"))));
}

TEST(AudioCDRipRecordRead, ExtractsTheFields) {
    test::TempDir dir;
    // 28 characters with the closing dash, the form of a MusicBrainz disc ID.
    const QByteArray discID = "Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-";
    const QByteArray release = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    // The title contains what looks like a frame count. The line must be taken apart from its end:
    // a search from the front would find 5 frames instead of 9,261,000.
    const QByteArray title = "01 Intro · 5 frames · live";
    // Numbers must rise but may skip: 01 and 03 give a trackCount of 2, which counts lines and is
    // not the highest number.
    const QByteArray report = header(discID, release, "12") + line(title, "9261000", kH1) +
                              line("03 Last", "588", kH2, " · CD pre-emphasis preserved");
    const QStringList files = {QString::fromUtf8(title + ".flac"), QStringLiteral("03 Last.flac")};
    const QString album = makeAlbum(dir.file(QStringLiteral("Album")), report, files);
    // A file that the report doesn't name neither spoils the album nor enters trackFiles.
    makeFile(dir.file(QStringLiteral("Album/notes.txt")));
    // The 123 ms are there to show that the date keeps milliseconds.
    const QDateTime stamp(QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::UTC);
    {
        // Set after the report is written, as a later write would move the time. ReadWrite opens
        // the file without emptying it, and the block closes it before the read.
        QFile file(album + "/" + kReport);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    // The "/./" must be cleaned away, since folder is compared with the plain path.
    const auto record = AudioCDRipRecord::read(album + QStringLiteral("/./"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->folder, album);
    EXPECT_EQ(record->title, QStringLiteral("Some Artist - Some Album"));
    EXPECT_EQ(record->date, stamp);
    EXPECT_EQ(record->trackCount, 2);
    EXPECT_EQ(record->musicBrainzID, QString::fromLatin1(discID));
    EXPECT_EQ(record->tocSHA256, QString::fromLatin1(kToc));
    EXPECT_EQ(record->coverFile, std::nullopt);
    EXPECT_EQ(record->trackFiles, files);
    EXPECT_EQ(record->releaseID, QUuid::fromString(QString::fromLatin1(release)));
    EXPECT_EQ(record->discNumber, 12);
    // Numbers come from the report lines, not from positions in the list. The pre-emphasis suffix
    // is cut from the digest and leaves no trace in the entry.
    const std::vector<AudioCDRipRecord::VerifiedTrack> expected = {
        {1, files[0], 9261000, QString::fromLatin1(kH1)},
        {3, files[1], 588, QString::fromLatin1(kH2)},
    };
    EXPECT_EQ(record->verifiedTracks, expected);
    EXPECT_EQ(record->format(), QStringLiteral("2 tracks · Lossless FLAC"));
}

// A report's read-method lines, of this version or of an earlier one, leave the record as it is.
TEST(AudioCDRipRecordRead, ReadsSecureReportsWhateverTheirReadMethodLine) {
    using Repeats = SecureCDReader::Repeats;
    const QStringList firstLines = {
        SecureCDReader::readMethodLine(Repeats::independent),
        SecureCDReader::readMethodLine(Repeats::discTooShort),
        SecureCDReader::readMethodLine(Repeats::cacheMayHoldDisc),
        SecureCDReader::readMethodLine(Repeats::readErrors),
        SecureCDReader::readMethodLine(Repeats::cacheUnknown),
        QStringLiteral("Read method: secure CD-DA sector reads; the drive cache holds the whole disc, so repeated "
                       "reads could not be independent."),
    };
    // Has to equal the two lines in header() byte for byte, as it is what gets replaced.
    const QByteArray mounted = "Matching source reads with OS caching disabled. Decoded FLAC samples compared to the "
                               "source.\nRead method: mounted audio tracks. Drive offset correction unavailable.\n";
    // The short-disc line of earlier versions, and of this one.
    const QByteArray shortLines[] = {
        "Short disc: the audio area may be smaller than the drive cache.",
        "Short disc: the audio area (1563 sectors) is no longer than one cache displacement (4096 sectors).",
    };
    // Six method lines with two short-disc lines each make twelve reports.
    std::vector<std::pair<QString, QByteArray>> variants;
    for (const QString &method : firstLines)
        for (const QByteArray &shortLine : shortLines)
            variants.emplace_back(method, shortLine);
    test::TempDir dir;
    std::optional<AudioCDRipRecord> first;
    int albums = 0;
    for (const auto &[method, shortLine] : variants) {
        SCOPED_TRACE(method.toStdString() + " / " + shortLine.toStdString());
        // Four lines take the place of two, so the IDs below move down by two lines and are found
        // only by prefix.
        const QByteArray secure = method.toUtf8() + "\nDrive: TAVRO DEMO DRIVE\n" + shortLine +
                                  "\nDrive cache: 147 KB as stated by the drive; each "
                                  "cache displacement reads up to 4096 sectors.\n";
        QByteArray report = header("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-") + kBody;
        // Without this check a changed header() would make the replacement do nothing, and the
        // test would pass on the mounted-track text.
        ASSERT_TRUE(report.contains(mounted));
        report.replace(mounted, secure);
        const QString album = makeAlbum(dir.file(QStringLiteral("Album %1").arg(albums++)), report);
        auto record = AudioCDRipRecord::read(album);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->trackCount, 2);
        EXPECT_EQ(record->musicBrainzID, QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-"));
        if (!first) {
            first = record;
            continue;
        }
        // Folder and date differ from album to album by nature. They are levelled so that the
        // comparison covers the other fields.
        record->folder = first->folder;
        record->date = first->date;
        EXPECT_EQ(*record, *first);
    }
}

TEST(AudioCDRipRecordRead, HeaderFieldsAreTheFirstLineWithTheirPrefix) {
    // A count of 1 frame is the smallest that is accepted.
    const QByteArray body = line("01 Intro", "1", kH1);
    struct Case {
        const char *name;
        QByteArray header;
        std::optional<QString> discID;
        bool hasRelease;
        std::optional<int> discNumber;
    };
    // The format line has a decimal comma here, "44,1", which is taken as well as the "44.1" of
    // header().
    const QByteArray top = "Tavro CD Ripper · CD rip\nAlbum\nFLAC · 16-bit · 44,1 kHz · Stereo\n";
    // The first line with a prefix settles its field: "Disc number: 0" is invalid, and the 2 below
    // it is not tried. A bad value makes the field absent but keeps the record. Disc numbers take
    // no leading zero and end below 100, and a release ID needs lower-case digits and hyphens in
    // their places. The nil ID counts as present, so presence must be asked of the optional and
    // not of QUuid::isNull().
    const std::vector<Case> cases = {
        {"writer's unavailable values", header(), std::nullopt, false, 1},
        {"first disc number line is 0", top + "Disc number: 0\nDisc number: 2\n", std::nullopt, false, std::nullopt},
        {"disc number 100", top + "Disc number: 100\nx\n", std::nullopt, false, std::nullopt},
        {"disc number 09", top + "Disc number: 09\nx\n", std::nullopt, false, std::nullopt},
        {"disc ID of 28 characters without the dash", top + "MusicBrainz disc ID: Wn8eRBtfLDfM0qjYPdxrz.Zjs_Ux\n",
         std::nullopt, false, std::nullopt},
        {"disc ID with trailing space", top + "MusicBrainz disc ID: Wn8eRBtfLDfM0qjYPdxrz.Zjs_U- \n", std::nullopt,
         false, std::nullopt},
        {"disc ID later in the header", top + "x\nMusicBrainz disc ID: Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-\n",
         QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-"), false, std::nullopt},
        {"release ID of hyphens only", top + "MusicBrainz release ID: " + QByteArray(36, '-') + "\n", std::nullopt,
         false, std::nullopt},
        {"release ID with hyphens misplaced",
         top + "MusicBrainz release ID: e621e1f8c-36c-495a-93fc-0c247a3e6e5f\n", std::nullopt, false, std::nullopt},
        {"upper-case release ID", top + "MusicBrainz release ID: E621E1F8-C36C-495A-93FC-0C247A3E6E5F\n",
         std::nullopt, false, std::nullopt},
        {"nil release ID", top + "MusicBrainz release ID: 00000000-0000-0000-0000-000000000000\n", std::nullopt,
         true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The line feed added here makes the empty line after the header. header() already ends in
        // one, and the extra blank line then falls into the body, where it is allowed.
        const QString album = makeAlbum(dir.file(QStringLiteral("Album")), c.header + "\n" + body,
                                        {QStringLiteral("01 Intro.flac")});
        const auto record = AudioCDRipRecord::read(album);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->musicBrainzID, c.discID);
        EXPECT_EQ(record->releaseID.has_value(), c.hasRelease);
        EXPECT_EQ(record->discNumber, c.discNumber);
    }
}

TEST(AudioCDRipRecordRead, CoverFile) {
    struct Case {
        const char *name;
        QStringList nonEmpty;
        QStringList empty;
        std::optional<QString> cover;
    };
    // The jpg wins over the png, but an empty jpg counts as absent and lets the png through. Names
    // are matched with their case, so Cover.JPG is passed over.
    const std::vector<Case> cases = {
        {"no cover", {}, {}, std::nullopt},
        {"both", {"cover.png", "cover.jpg"}, {}, QStringLiteral("cover.jpg")},
        {"png only", {"cover.png"}, {}, QStringLiteral("cover.png")},
        {"empty jpg", {"cover.png"}, {"cover.jpg"}, QStringLiteral("cover.png")},
        {"other case", {"Cover.JPG"}, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString album = makeAlbum(dir.file(QStringLiteral("Album")), header() + kBody);
        // The same two bytes go into jpg and png files alike: the name and a size above 0 decide,
        // not the image data.
        for (const QString &name : c.nonEmpty)
            makeFile(album + "/" + name, "\xFF\xD8");
        for (const QString &name : c.empty)
            makeFile(album + "/" + name, {});
        const auto record = AudioCDRipRecord::read(album);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->coverFile, c.cover);
    }
    // A linked cover does not count.
    test::TempDir dir;
    const QString album = makeAlbum(dir.file(QStringLiteral("Album")), header() + kBody);
    makeFile(dir.file(QStringLiteral("image.jpg")), "\xFF\xD8");
    makeLink(dir.file(QStringLiteral("image.jpg")), album + "/cover.jpg");
    EXPECT_EQ(AudioCDRipRecord::read(album)->coverFile, std::nullopt);
}

TEST(AudioCDRipRecordScan, ReadsDirectSubfoldersOnly) {
    test::TempDir dir;
    const QString root = dir.file(QStringLiteral("Music"));
    makeAlbum(root + "/Album A", header() + kBody);
    // Holds a valid album, so that only its name, beginning with a dot, keeps it out of the
    // result.
    makeAlbum(root + "/.Tavro-CD-Rip-0F6B5E07-7B42-4C1D-9E1A-8D6B1C2F3A4B", header() + kBody);
    makeAlbum(root + "/Broken", header() + kBody, {kFiles[0]});
    // Outer has no report of its own, and Nested lies one level too deep to be looked at.
    makeAlbum(root + "/Outer/Nested", header() + kBody);
    makeAlbum(dir.file(QStringLiteral("Elsewhere")), header() + kBody);
    // Following this link would list Album A twice.
    makeLink(root + "/Album A", root + "/Link to A");
    makeLink(dir.file(QStringLiteral("Elsewhere")), root + "/Link elsewhere");
    makeFile(root + "/loose.flac");
    const QString second = dir.file(QStringLiteral("Second"));
    makeAlbum(second + "/Album B", header() + kBody);

    // The missing folder is skipped without an error and doesn't stop the one after it. Results
    // come in the order of the roots, and the trailing slash doesn't show in the records' paths.
    const auto records = AudioCDRipRecord::scan({root, dir.file(QStringLiteral("missing")), second + "/"});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].folder, root + "/Album A");
    EXPECT_EQ(records[1].folder, second + "/Album B");
    EXPECT_TRUE(AudioCDRipRecord::scan({}).empty());
}

TEST(AudioCDRipRecord, TocDigestHashAndFormat) {
    const QByteArray bytes = QByteArray::fromHex(kToc);
    EXPECT_EQ(AudioCDRipRecord::tocHash(bytes), QString::fromLatin1(kToc));
    // The length is given because the first byte is zero and would end a C string at once. Each
    // byte keeps two digits, so 0x00 and 0x0f become "00" and "0f".
    EXPECT_EQ(AudioCDRipRecord::tocHash(QByteArray("\x00\x0f\xa0", 3)), QStringLiteral("000fa0"));
    struct Case {
        const char *name;
        std::optional<QString> text;
        std::optional<QByteArray> digest;
    };
    QString signedPairs = QString::fromLatin1(kToc);
    // The pairs are read as signed numbers: "+f" is 15 and "-0" is 0, so the first two bytes
    // become 0f 00 while the other 30 stay as they were. "-1" has no byte value and gives no
    // digest.
    signedPairs.replace(0, 4, QStringLiteral("+f-0"));
    QByteArray signedBytes = bytes;
    signedBytes[0] = '\x0f';
    signedBytes[1] = '\x00';
    // Length is counted in characters: 63 digits and an é make 64, so that row is refused for the
    // é and not for its length.
    const std::vector<Case> cases = {
        {"lower case", QString::fromLatin1(kToc), bytes},
        {"upper case", QString::fromLatin1(kToc.toUpper()), bytes},
        {"absent", std::nullopt, std::nullopt},
        {"63 characters", QString::fromLatin1(kToc.left(63)), std::nullopt},
        {"65 characters", QString::fromLatin1(kToc + "0"), std::nullopt},
        {"non-hexadecimal pair", QString::fromLatin1(kToc.left(62) + "0g"), std::nullopt},
        {"non-ASCII character", QString::fromLatin1(kToc.left(63)) + QChar(0xE9), std::nullopt},
        {"signed pairs", signedPairs, signedBytes},
        {"minus before non-zero", QStringLiteral("-1") + QString::fromLatin1(kToc.mid(2)), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AudioCDRipRecord record;
        record.tocSHA256 = c.text;
        EXPECT_EQ(record.tocDigest(), c.digest);
    }
    AudioCDRipRecord record;
    record.trackCount = 1;
    EXPECT_EQ(record.format(), QStringLiteral("1 track · Lossless FLAC"));
    record.trackCount = 12;
    EXPECT_EQ(record.format(), QStringLiteral("12 tracks · Lossless FLAC"));
    // Only a count of 1 takes the singular; 0 reads as "0 tracks".
    record.trackCount = 0;
    EXPECT_EQ(record.format(), QStringLiteral("0 tracks · Lossless FLAC"));
}

TEST(AudioCDRipRecordJson, RoundTripsAReadRecordAndLeavesOutAbsentOptionals) {
    test::TempDir dir;
    // The name needs escaping in a URL: a bare # would begin a fragment and cut the path short on
    // the way back.
    const QString album = makeAlbum(dir.file(QStringLiteral("Björk & Friends #1")),
                                    header("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f") +
                                        kBody);
    makeFile(album + "/cover.png", "\x89PNG");
    const auto record = AudioCDRipRecord::read(album);
    ASSERT_TRUE(record);

    const QByteArray json = QJsonDocument(AudioCDRipRecord::toJson({*record, *record})).toJson(QJsonDocument::Compact);
    // Formed record by record, the text is the whole document's, byte for byte.
    AudioCDRipRecord quoted = *record;
    // Quote, tab and backslash need JSON escapes, and U+2028 and the character outside the basic
    // plane must come out just as QJsonDocument writes them.
    quoted.title = QString::fromUtf8("Say \"Hi\"\t\\ – Björk\u2028 \U0001F3B5 </b>");
    // No record, one and three cover the bare brackets, the single element and the commas between
    // elements.
    for (const std::vector<AudioCDRipRecord> &records :
         {std::vector<AudioCDRipRecord>{}, {*record}, {*record, quoted, *record}})
        EXPECT_EQ(AudioCDRipRecord::toJsonText(records),
                  QJsonDocument(AudioCDRipRecord::toJson(records)).toJson(QJsonDocument::Compact));
    const auto decoded = AudioCDRipRecord::fromJsonArray(QJsonDocument::fromJson(json).array());
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], *record);
    const QJsonObject object = record->toJson();
    EXPECT_EQ(object.value("folder").toString(), Json::fileUrlString(album));
    EXPECT_TRUE(object.value("folder").toString().startsWith(QStringLiteral("file:///")));
    // JSON carries the ID in upper case although the report has it in lower case, the only case
    // accepted there.
    EXPECT_EQ(object.value("releaseID").toString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(object.value("verifiedTracks").toArray().at(1).toObject().value("frames").toInteger(), 13071240);

    AudioCDRipRecord minimal;
    minimal.folder = album;
    minimal.title = QStringLiteral("Only");
    // JSON dates are seconds since the start of 2001 in UTC, so one second and 500 ms become 1.5.
    minimal.date = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), Qt::UTC);
    minimal.trackCount = 3;
    const QJsonObject small = minimal.toJson();
    // An absent optional leaves no key at all, not a null. keys() returns them sorted, hence the
    // alphabetical list.
    EXPECT_EQ(small.keys(), (QStringList{"date", "folder", "title", "trackCount"}));
    EXPECT_EQ(small.value("date").toDouble(), 1.5);
    EXPECT_EQ(AudioCDRipRecord::fromJson(small), minimal);
}

TEST(AudioCDRipRecordJson, DecodesAbsentOrNullOptionalsAndRefusesMalformedRequiredMembers) {
    // Left without its closing brace, so that further members can be appended; whoever uses it
    // adds the brace.
    const QByteArray base = R"({"folder":"file:///music/A%20B","title":"A","date":10.25,"trackCount":2)";
    const auto decode = [&](const QByteArray &rest) {
        return AudioCDRipRecord::fromJson(QJsonDocument::fromJson(base + rest + "}").object());
    };
    const AudioCDRipRecord nulls = decode(R"(,"musicBrainzID":null,"tocSHA256":null,"coverFile":null,)"
                                          R"("trackFiles":null,"releaseID":null,"discNumber":null,"verifiedTracks":null)");
    EXPECT_EQ(nulls, decode(""));
    EXPECT_EQ(nulls.folder, QStringLiteral("/music/A B"));
    // 10.25 s is 10,250 ms, so the fraction of a second must not be dropped.
    EXPECT_EQ(nulls.date, Json::referenceDate().addMSecs(10250));
    EXPECT_FALSE(nulls.musicBrainzID || nulls.tocSHA256 || nulls.coverFile || nulls.trackFiles || nulls.releaseID ||
                 nulls.discNumber || nulls.verifiedTracks);

    const AudioCDRipRecord full = decode(
        R"(,"musicBrainzID":"x","tocSHA256":"y","coverFile":"cover.jpg","trackFiles":["01 A.flac"],)"
        R"("releaseID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","discNumber":2,)"
        R"("verifiedTracks":[{"number":1,"fileName":"01 A.flac","frames":588,"pcmSHA256":"ab"}])");
    EXPECT_EQ(full.discNumber, 2);
    EXPECT_EQ(full.trackFiles, QStringList{"01 A.flac"});
    ASSERT_TRUE(full.verifiedTracks);
    EXPECT_EQ(full.verifiedTracks->at(0), (AudioCDRipRecord::VerifiedTrack{1, "01 A.flac", 588, "ab"}));

    // Unreadable optional members read as absent.
    const AudioCDRipRecord odd = decode(R"(,"discNumber":"2","releaseID":"nope","trackFiles":[1],"coverFile":3)");
    EXPECT_FALSE(odd.discNumber || odd.releaseID || odd.trackFiles || odd.coverFile);

    // True only for a PosixError with EINVAL. Another code gives false, and an exception of
    // another type leaves the lambda and fails the test.
    const auto refused = [](const QByteArray &json) {
        try {
            AudioCDRipRecord::fromJson(QJsonDocument::fromJson(json).object());
        } catch (const PosixError &error) {
            return error.code() == EINVAL;
        }
        return false;
    };
    // Without braces, so that rows can swap one value before it is wrapped into an object.
    const QByteArray track = R"("number":1,"fileName":"a","frames":588,"pcmSHA256":"ab")";
    // Required members are held to their type, without conversion: 1.5 is no trackCount and "1" no
    // date. verifiedTracks may be absent or null, but once it is an array a bad entry refuses the
    // whole record instead of being dropped.
    const std::vector<std::pair<const char *, QByteArray>> bad = {
        {"no folder", R"({"title":"A","date":1,"trackCount":1})"},
        {"folder not a file URL", R"({"folder":"https://x/y","title":"A","date":1,"trackCount":1})"},
        {"folder a number", R"({"folder":3,"title":"A","date":1,"trackCount":1})"},
        {"null title", R"({"folder":"file:///a","title":null,"date":1,"trackCount":1})"},
        {"date as text", R"({"folder":"file:///a","title":"A","date":"1","trackCount":1})"},
        {"fractional trackCount", R"({"folder":"file:///a","title":"A","date":1,"trackCount":1.5})"},
        {"no trackCount", R"({"folder":"file:///a","title":"A","date":1})"},
        {"track without number", base + R"(,"verifiedTracks":[{"fileName":"a","frames":1,"pcmSHA256":"b"}]})"},
        {"track with null digest", base + R"(,"verifiedTracks":[{)" + QByteArray(track).replace(R"("ab")", "null") + "}]}"},
        {"track with text frames", base + R"(,"verifiedTracks":[{)" + QByteArray(track).replace("588", R"("588")") + "}]}"},
        {"track not an object", base + R"(,"verifiedTracks":[3]})"},
    };
    for (const auto &[name, json] : bad) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(refused(json));
    }
    // The counterpart of the table: the unaltered track is accepted, so the rows built from it
    // fail because of the one value changed.
    EXPECT_FALSE(refused(base + R"(,"verifiedTracks":[{)" + track + "}]}"));
    EXPECT_THROW(AudioCDRipRecord::fromJsonArray(QJsonValue(3)), PosixError);
}

TEST(AudioCDRipRecord, EqualityComparesTextsByCanonicalEquivalence) {
    AudioCDRipRecord a;
    a.folder = QStringLiteral("/music/A");
    a.title = QString::fromUtf8("Caf\xC3\xA9");
    a.date = Json::referenceDate();
    a.trackFiles = QStringList{QString::fromUtf8("01 Caf\xC3\xA9.flac")};
    a.verifiedTracks = std::vector<AudioCDRipRecord::VerifiedTrack>{{1, a.trackFiles->at(0), 588, "ab"}};
    AudioCDRipRecord b = a;
    // An e followed by U+0301 is the decomposed spelling of the é in a. Both must compare equal,
    // in file names too, although read() wants an exact match on disk.
    b.title = QString::fromUtf8("Cafe\xCC\x81");
    b.trackFiles = QStringList{QString::fromUtf8("01 Cafe\xCC\x81.flac")};
    b.verifiedTracks->at(0).fileName = b.trackFiles->at(0);
    EXPECT_EQ(a, b);
    b.verifiedTracks->at(0).frames = 589;
    EXPECT_FALSE(a == b);
    // Starts again from a, so that each inequality rests on a single difference.
    b = a;
    b.discNumber = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.folder = QStringLiteral("/music/B");
    EXPECT_FALSE(a == b);
}
