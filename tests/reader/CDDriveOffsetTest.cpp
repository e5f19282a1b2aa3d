/*
 * Checks how a drive's read offset is found in a published HTML table, from the text helpers up to
 * the complete lookup with its cache file. The first tests work on strings alone: names are
 * normalised, rows and cells are cut out, and the row rules decide whether an offset is trusted.
 * The later ones go through lookUp, which uses a fresh cache file, otherwise fetches the page from
 * a loopback server, and falls back to the old copy if the fetch does not count. Those tests need
 * a LoopbackPage alive during the lookup, since it redirects the process-wide service addresses.
 * The two cached pages give +30 and +48, so the answer shows which copy was used.
 */
#include "reader/CDDriveOffset.h"

#include "common/Errors.h"
#include "common/HttpClient.h"
#include "common/Services.h"

#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

// A fragment of the drive-offset page as it is published: a header row, rows whose names are
// links, non-breaking spaces, a purged drive, a drive listed with two offsets and a drive whose
// agreement is too low.
const QString page = QStringLiteral(R"(<html><head><title>Drive Offsets</title></head><body>
<table class="offsets" width="100%">
<TR bgcolor="#E0E0E0"><td><b>CD Drive</b></td><td><b>Correction Offset</b></td><td><b>Submitted By</b></td><td><b>Percentage Agree</b></td></TR>
<tr>
  <td><a href="drive.htm?id=1">PLEXTOR&nbsp;-&nbsp;DVDR&nbsp;&nbsp;&nbsp;PX-716A</a></td>
  <td><font face="Arial">+30</font></td><td>2147</td><td>100%</td>
</tr>
<tr><td>Panasonic - DVD-R   UJ-85J</td><td>+102</td><td>120</td><td>98.5%</td></tr>
<tr><td>LG Electronics - DVDRAM GH24NSB0</td><td>+6</td><td>560</td><td>99%</td></tr>
<tr><td>LITE-ON - DVDRW SHW-160P6S</td><td>Purged</td><td>44</td><td>100%</td></tr>
<tr><td>TSSTcorp - CDDVDW SH-S203B</td><td>+6</td><td>300</td><td>100%</td></tr>
<tr><td>TSSTcorp - CDDVDW SH-S203B</td><td>+12</td><td>2</td><td>50%</td></tr>
<tr><td>ASUS - DRW-24B1ST   a</td><td>+6</td><td>40</td><td>94.9%</td></tr>
<tr><td>Tom &amp; Jerry - CD-R 1</td><td>-472</td><td>3</td><td>95%</td></tr>
</table>
<p>Drives not listed have no known offset.</p>
</body></html>
)");

// The four-argument arg() fills the places in one pass, so a percent sign inside a value cannot be
// mistaken for a place marker. The values go in unescaped, and a name with an ampersand would have
// to be passed as an entity.
QString row(const QString &name, const QString &offset, const QString &submissions, const QString &agreement) {
    return QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>\n").arg(name, offset, submissions, agreement);
}

// Points the page address at a loopback server for the test's lifetime.
struct LoopbackPage {
    // Built before the constructor body runs, which needs its port. On the way out, the destructor
    // body restores the settings before this member is destroyed, so the settings do not go on
    // naming a server that has gone.
    LoopbackHttpServer server;
    // Taken before the constructor body replaces the settings, so it holds the ones to put back.
    Services saved = Services::current();
    LoopbackPage() {
        Services services = saved;
        services.driveOffsetScheme = QStringLiteral("http");
        // The port is part of the host setting, because the loopback server does not listen on the
        // scheme's default port.
        services.driveOffsetHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        services.productPage = QStringLiteral("https://example.test/ripper");
        Services::setCurrent(services);
    }
    ~LoopbackPage() { Services::setCurrent(saved); }
};

// Writes the file and then sets its modification time back by age; a negative age puts it in the
// future. The file is closed in between so that flushing the data cannot overwrite the chosen
// time, and it is reopened with ReadWrite because WriteOnly would truncate it. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void writeCache(const QString &path, const QByteArray &bytes, std::chrono::seconds age) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age.count()), QFileDevice::FileModificationTime));
}

// A file that cannot be opened reads as empty, so a comparison with a page's bytes fails for a
// missing cache too.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the asynchronous lookup to its end on the calling thread. An exception such as
// CancellationError comes out here.
std::optional<qint64> lookUp(const QString &vendor, const QString &product, const QString &cache, CancellationToken token = {}) {
    return syncWait(CDDriveOffset::correction(vendor, product, cache, token));
}

// The trailing comment carries the words that mark a reply as the real table. A page without them
// is turned down, as the fallback cases show.
const QByteArray plextorPage = row(QStringLiteral("PLEXTOR - DVDR PX-716A"), QStringLiteral("+30"), QStringLiteral("10"),
                                   QStringLiteral("100%")).toLatin1() + "<!-- Correction Offset -->";
// Has the marker in lower case, so accepting this page also shows that the marker is matched
// without regard to case.
const QByteArray plextorPageNew = row(QStringLiteral("PLEXTOR - DVDR PX-716A"), QStringLiteral("+48"), QStringLiteral("10"),
                                      QStringLiteral("100%")).toLatin1() + "<th>correction offset</th>";

} // namespace

TEST(CDDriveOffset, NormalisesNamesAndListsTheVendorAliases) {
    // Runs of characters that are neither letters nor numbers become one space, the ends are
    // trimmed and the rest is upper-cased. The result can be longer than the input, as ß turns
    // into SS, and it can be empty when nothing but punctuation was given. The superscript ² stays
    // because Unicode counts it as a number.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Hl-Dt-St "), QStringLiteral("HL DT ST")},
        {QStringLiteral("LITE-ON"), QStringLiteral("LITE ON")},
        {QStringLiteral("DVD-R   UJ-85J"), QStringLiteral("DVD R UJ 85J")},
        {QStringLiteral("  --  "), QString()},
        {QStringLiteral("straße_ü"), QStringLiteral("STRASSE Ü")},
        {QStringLiteral("CD\u00A0RW²"), QStringLiteral("CD RW²")},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(CDDriveOffset::normalized(name), expected) << name.toStdString();

    // Keys and values are in normalised form, so a vendor has to be normalised before it is looked
    // up: "Hl-Dt-St " becomes HL DT ST, which leads to LG ELECTRONICS.
    const auto &aliases = CDDriveOffset::vendorAliases();
    EXPECT_EQ(aliases.size(), 3u);
    EXPECT_EQ(aliases.at(QStringLiteral("HL DT ST")), QStringLiteral("LG ELECTRONICS"));
    EXPECT_EQ(aliases.at(QStringLiteral("MATSHITA")), QStringLiteral("PANASONIC"));
    EXPECT_EQ(aliases.at(QStringLiteral("JLMS")), QStringLiteral("LITE ON"));
}

TEST(CDDriveOffset, LooksDrivesUpInASavedPageFragment) {
    struct Case {
        const char *vendor;
        const char *product;
        std::optional<qint64> expected;
    };
    // MATSHITA finds its row through the alias PANASONIC, and the differing spaces and hyphens
    // vanish in normalisation. An empty vendor, or a product such as " - " that normalises to
    // nothing, must give no answer and not match on the other half of the name.
    const std::vector<Case> cases = {
        {"PLEXTOR ", "DVDR   PX-716A", 30},        // a link, &nbsp; runs and inner tags
        {"MATSHITA", "DVD-R   UJ-85J", 102},       // listed under the vendor's alias; 98.5% is confident
        {"Panasonic", "DVD-R UJ-85J", 102},        // and under its own name
        {"HL-DT-ST", "DVDRAM GH24NSB0", 6},
        {"JLMS", "DVDRW SHW-160P6S", std::nullopt}, // purged
        {"TSSTcorp", "CDDVDW SH-S203B", std::nullopt}, // a second, weak row with another offset
        {"ASUS", "DRW-24B1ST a", std::nullopt},   // 94.9 % agreement
        {"Tom & Jerry", "CD-R 1", -472},          // &amp; in the name, 3 submissions, 95%
        {"PLEXTOR", "PX-760A", std::nullopt},      // not on the page
        {"", "DVDR PX-716A", std::nullopt},
        {"PLEXTOR", " - ", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CDDriveOffset::correction(QString::fromUtf8(c.vendor), QString::fromUtf8(c.product), page), c.expected)
            << c.vendor << " / " << c.product;
}

// The page lists the drive under MATSHITA itself, so a vendor with an alias is still found under
// its own name.
TEST(CDDriveOffset, AppliesTheRowRules) {
    const QString name = QStringLiteral("MATSHITA - DVD-R UJ-85J");
    struct Case {
        const char *label;
        QString table;
        std::optional<qint64> expected;
    };
    // Rows for the drive are judged together. A purged row or a different offset within the limit
    // spoils the result even if that row is weak, while a weak row repeating the same offset does
    // no harm. An offset outside -5880 to 5880 is dropped before that comparison, so -5881
    // followed by +7 gives 7. At least one row must be confident: 2 submissions are too few and 3
    // are enough, and the agreement must lie between 95% and 100% and carry its percent sign.
    const std::vector<Case> cases = {
        {"confident row", row(name, "+6", "120", "100%"), 6},
        {"two submissions", row(name, "+6", "2", "100%"), std::nullopt},
        {"second offset", row(name, "+6", "120", "100%") + row(name, "+12", "120", "100%"), std::nullopt},
        {"weak second offset", row(name, "+6", "120", "100%") + row(name, "+12", "1", "10%"), std::nullopt},
        {"same offset twice", row(name, "+6", "120", "100%") + row(name, "6", "1", "10%"), 6},
        {"purged after a confident row", row(name, "+6", "120", "100%") + row(name, "pURGed", "9", "100%"), std::nullopt},
        {"offset beyond the limit", row(name, "5881", "120", "100%"), std::nullopt},
        {"offset at the limit", row(name, "-5880", "120", "100%"), -5880},
        {"out-of-range row is skipped", row(name, "-5881", "120", "100%") + row(name, "+7", "9", "99%"), 7},
        {"offset with a space", row(name, "+ 6", "120", "100%"), std::nullopt},
        {"agreement without percent", row(name, "+6", "120", "98.5"), std::nullopt},
        {"agreement 94.9%", row(name, "+6", "120", "94.9%"), std::nullopt},
        {"agreement 100.1%", row(name, "+6", "120", "100.1%"), std::nullopt},
        {"agreement not a number", row(name, "+6", "120", "all%"), std::nullopt},
        {"five cells", QStringLiteral("<tr><td>%1</td><td>+6</td><td>9</td><td>100%</td><td></td></tr>").arg(name), std::nullopt},
        {"a later confident row", row(name, "+6", "1", "100%") + row(name, "+6", "50", "96%"), 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CDDriveOffset::correction(QStringLiteral("MATSHITA"), QStringLiteral("DVD-R   UJ-85J"), c.table), c.expected)
            << c.label;
}

TEST(CDDriveOffset, FindsElementsAsTheRowAndCellPatternsDo) {
    using CDDriveOffset::elements;
    const auto texts = [](const QString &text, const QString &tag) {
        QStringList found;
        // The elements are views into the text, so they are copied into strings before the list is
        // returned.
        for (QStringView element : elements(text, tag))
            found << element.toString();
        return found;
    };
    struct Case {
        const char *label;
        QString text;
        QStringList expected;
    };
    // The tag name must end at a word boundary: a hyphen ends it, so tr-x counts as tr, while a
    // digit or a letter such as ü continues the word. Elements do not nest. In
    // <tr>a<tr>b</tr>c</tr> the first opening tag pairs with the first closing tag, which leaves c
    // outside any element. A closing tag may have white space before its >, but nothing else.
    const std::vector<Case> cases = {
        {"attributes and case", QStringLiteral("<TR class=\"a\">x</Tr><tr>y</tr>"), {"x", "y"}},
        {"word boundary", QStringLiteral("<track>no</track><tr-x>yes</tr><tr1>no</tr><trü>no</tr>"), {"yes"}},
        {"first closing tag ends it", QStringLiteral("<tr>a<tr>b</tr>c</tr>"), {"a<tr>b"}},
        {"white space before >", QStringLiteral("<tr>a</tr \n\t>"), {"a"}},
        {"closing tag needs its >", QStringLiteral("<tr>a</tr x></tr>"), {"a</tr x>"}},
        {"closing tag name is whole", QStringLiteral("<tr>a</track>b</TR>"), {"a</track>b"}},
        {"content spans lines", QStringLiteral("<tr>\n1\n2\n</tr>"), {"\n1\n2\n"}},
        {"no closing tag", QStringLiteral("<tr>a<tr>b"), {}},
        {"no > after the name", QStringLiteral("x<tr a"), {}},
        {"empty element", QStringLiteral("<tr></tr>"), {""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(texts(c.text, QStringLiteral("tr")), c.expected) << c.label;

    // The scan stays linear on pages made of unclosed tags.
    const QString hostile = QStringLiteral("<tr><td>").repeated(200'000);
    // The text has 200,000 opening tags in 1,600,000 characters. Searching to the end again from
    // each opening tag would take quadratic time, so one failed search for a closing tag has to
    // settle the matter for the rest.
    EXPECT_TRUE(elements(hostile, u"tr").empty());
}

TEST(CDDriveOffset, CellTextDropsTagsAndTwoEntities) {
    // The order of the steps shows in the results. Tags go first, &nbsp; becomes a space next and
    // &amp; is decoded last, so &amp;nbsp; ends as the literal text &nbsp; and not as a space.
    // Trimming follows the entities, which is why &nbsp;+6&nbsp; gives +6. A tag runs from < to
    // the next >, even across another <, and a < that is never closed stays as text.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral(" <a href=\"x\">A&nbsp;B</a>\n"), QStringLiteral("A B")},
        {QStringLiteral("Tom &amp; Jerry"), QStringLiteral("Tom & Jerry")},
        {QStringLiteral("&amp;nbsp;"), QStringLiteral("&nbsp;")},
        {QStringLiteral("&lt;b&gt;"), QStringLiteral("&lt;b&gt;")},
        {QStringLiteral("a<b<c>d"), QStringLiteral("ad")},
        {QStringLiteral("a<b"), QStringLiteral("a<b")},
        {QStringLiteral("&nbsp;+6&nbsp;"), QStringLiteral("+6")},
    };
    for (const auto &[cell, expected] : cases)
        EXPECT_EQ(CDDriveOffset::cellText(cell), expected) << cell.toStdString();
}

TEST(CDDriveOffset, PageAddressAndCacheFile) {
    // No LoopbackPage is used here: its host setting includes a port, which a URL's host() leaves
    // out, so the host comparison below would fail.
    EXPECT_EQ(CDDriveOffset::tableURL().path(), QStringLiteral("/driveoffsets.htm"));
    EXPECT_EQ(CDDriveOffset::tableURL().scheme(), Services::current().driveOffsetScheme);
    EXPECT_EQ(CDDriveOffset::tableURL().host(), Services::current().driveOffsetHost);
    EXPECT_TRUE(CDDriveOffset::cacheFile().endsWith(QStringLiteral("/Tavro CD Ripper/Drive Offsets.html")));
}

TEST(CDDriveOffset, UsesAFreshCacheWithoutARequest) {
    LoopbackPage loopback;
    TempDir dir;
    const QString cache = dir.file(QStringLiteral("Drive Offsets.html"));
    // 29 days is still fresh, and so is a file dated one day in the future. Together with the 31
    // days used in the next test, this places the age limit between the two.
    for (const auto age : {std::chrono::seconds(29 * 86400), std::chrono::seconds(-86400)}) {
        writeCache(cache, plextorPage, age);
        EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 30);
    }
    // No reply was queued either, so the answers can only have come from the file.
    EXPECT_EQ(loopback.server.requestCount(), 0);
}

TEST(CDDriveOffset, FetchesAnOldOrMissingCopyAndReplacesTheCache) {
    LoopbackPage loopback;
    TempDir dir;
    // The two folders in this path do not exist yet, so storing the page has to create them.
    const QString cache = dir.file(QStringLiteral("Caches/Tavro CD Ripper/Drive Offsets.html"));
    loopback.server.enqueue(LoopbackHttpServer::Reply::text(plextorPage));
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 30);
    EXPECT_EQ(readFile(cache), plextorPage); // folders created on the way

    // Makes the copy two days older than the one accepted above, which forces a second fetch.
    writeCache(cache, plextorPage, std::chrono::seconds(31 * 86400));
    loopback.server.enqueue(LoopbackHttpServer::Reply::text(plextorPageNew));
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 48);
    EXPECT_EQ(readFile(cache), plextorPageNew);

    // Each lookup sent exactly one request. The check must stop the test on failure, since at(1)
    // below needs a second entry.
    ASSERT_EQ(loopback.server.requestCount(), 2);
    const auto &request = loopback.server.requests().at(1);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/driveoffsets.htm");
    // The address in brackets is the product page that LoopbackPage put into the settings.
    EXPECT_EQ(request.header("User-Agent"), QByteArray("Tavro-CD-Ripper (https://example.test/ripper)"));
}

TEST(CDDriveOffset, AFetchThatDoesNotCountFallsBackToTheOldCopy) {
    struct Case {
        const char *label;
        LoopbackHttpServer::Reply reply;
    };
    LoopbackHttpServer::Reply dropped;
    dropped.dropConnection = true;
    // The two error replies and the oversized one carry the valid newer page, so if one of them
    // were accepted the lookup would give 48. The oversized page has its row and marker at the
    // front, so only its length of more than 4,000,000 bytes rules it out.
    const std::vector<Case> cases = {
        {"server error", LoopbackHttpServer::Reply::text(plextorPageNew, 500)},
        {"not found", LoopbackHttpServer::Reply::text(plextorPageNew, 404)},
        {"page without the marker", LoopbackHttpServer::Reply::text("<html>Service unavailable</html>")},
        {"oversized page", LoopbackHttpServer::Reply::text(plextorPageNew + QByteArray(4'000'000, ' '))},
        {"connection dropped", dropped},
    };
    for (const Case &c : cases) {
        // A new server and folder for each case, so that counts and files do not carry over.
        LoopbackPage loopback;
        TempDir dir;
        const QString cache = dir.file(QStringLiteral("Drive Offsets.html"));
        writeCache(cache, plextorPage, std::chrono::seconds(31 * 86400));
        loopback.server.enqueue(c.reply);
        EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 30) << c.label;
        // The old copy must survive byte for byte, or the next lookup would lose its fallback.
        EXPECT_EQ(readFile(cache), plextorPage) << c.label;
        // Shows that a fetch was tried before falling back. Connections are counted, not requests,
        // and more than one is allowed.
        EXPECT_GE(loopback.server.connectionCount(), 1) << c.label;

        // Without a copy there is nothing to fall back to.
        QFile::remove(cache);
        loopback.server.enqueue(c.reply);
        EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), std::nullopt) << c.label;
        // A refused reply must not be stored, because the new file would pass as fresh and hide
        // the real table from later lookups.
        EXPECT_FALSE(QFile::exists(cache)) << c.label;
    }
}

TEST(CDDriveOffset, AcceptsAPageOfExactlyTheLimit) {
    LoopbackPage loopback;
    TempDir dir;
    const QString cache = dir.file(QStringLiteral("Drive Offsets.html"));
    QByteArray body = plextorPage;
    // Pads with spaces to exactly 4,000,000 bytes, the largest size that is still accepted; the
    // row and the marker are untouched.
    body += QByteArray(4'000'000 - body.size(), ' ');
    loopback.server.enqueue(LoopbackHttpServer::Reply::text(body));
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 30);
    EXPECT_EQ(readFile(cache).size(), 4'000'000);

    // A cached copy beyond the limit, or one reached through a link, is never read.
    QFile::remove(cache);
    // One byte over the limit. The file is new and its table is valid, so size is the only reason
    // to pass it over.
    writeCache(cache, body + ' ', std::chrono::seconds(0));
    loopback.server.enqueue(LoopbackHttpServer::Reply::text("no marker"));
    // The reply has no marker, so the lookup turns to the cache a second time. No value means that
    // the oversized file was refused as a fallback too, not only as a fresh copy.
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), std::nullopt);

    QFile::remove(cache);
    const QString real = dir.file(QStringLiteral("real.html"));
    // The target is fresh, small and valid, so a lookup that followed the link would return 30.
    writeCache(real, plextorPage, std::chrono::seconds(0));
    ASSERT_TRUE(QFile::link(real, cache));
    loopback.server.enqueue(LoopbackHttpServer::Reply::text("no marker"));
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), std::nullopt);
    // One request for the accepted page and one for each of the two cache files that were passed
    // over.
    EXPECT_EQ(loopback.server.requestCount(), 3);
}

TEST(CDDriveOffset, AnUnwritableCacheStillGivesTheFetchedAnswer) {
    LoopbackPage loopback;
    TempDir dir;
    // A plain file stands where the cache folder should be, so neither the folder nor the cache
    // file can be created.
    const QString blocker = dir.write(QStringLiteral("Tavro CD Ripper"), "a file, not a folder");
    const QString cache = blocker + QStringLiteral("/Drive Offsets.html");
    loopback.server.enqueue(LoopbackHttpServer::Reply::text(plextorPage));
    // The answer has to come from the fetched bytes themselves, since they cannot be read back
    // from disk.
    EXPECT_EQ(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache), 30);
    EXPECT_EQ(readFile(blocker), QByteArray("a file, not a folder"));
}

TEST(CDDriveOffset, CancellingDuringTheFetchThrows) {
    LoopbackPage loopback;
    TempDir dir;
    const QString cache = dir.file(QStringLiteral("Drive Offsets.html"));
    // 40 days is past the age limit, so the lookup has to start a fetch that can be cancelled.
    writeCache(cache, plextorPage, std::chrono::seconds(40 * 86400));
    LoopbackHttpServer::Reply slow = LoopbackHttpServer::Reply::text(plextorPageNew);
    slow.delay = 5s;
    loopback.server.enqueue(slow);
    CancellationToken token;
    // The lambda and lookUp each hold their own copy of the token, so cancelling one copy has to
    // be seen through the others. The timer fires only if events are processed on this thread
    // while lookUp waits.
    QTimer::singleShot(100ms, [token] { token.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    // A cancelled fetch must not be treated like a failed one, which would fall back to the old
    // copy and return 30.
    EXPECT_THROW(lookUp(QStringLiteral("PLEXTOR"), QStringLiteral("DVDR PX-716A"), cache, token), CancellationError);
    // The reply is held back for 5 seconds and the cancel comes after 0.1, so ending within 3
    // shows that the lookup did not wait for the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(readFile(cache), plextorPage);
}
