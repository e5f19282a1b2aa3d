#pragma once
// The outside addresses the application talks to, kept together with their defaults.
// Tests replace them with Services::setCurrent (a loopback server, say); code never edits them.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace tavro {

struct Services {
    // MusicBrainz web service root (requests append "/ws/2/...").
    QUrl musicBrainzBase = QUrl(QStringLiteral("https://musicbrainz.org"));
    // Cover Art Archive root, ending in a slash.
    QUrl coverArtBase = QUrl(QStringLiteral("https://coverartarchive.org/"));
    // CUETools database lookup host.
    QString cueToolsHost = QStringLiteral("db.cuetools.net");
    // Scheme of the CUETools lookup; tests use http against a loopback server.
    QString cueToolsScheme = QStringLiteral("https");
    // AccurateRip drive read-offset page host.
    QString driveOffsetHost = QStringLiteral("www.accuraterip.com");
    QString driveOffsetScheme = QStringLiteral("https");
    // The maker's page for this application, named in every User-Agent.
    QString productPage = QStringLiteral("https://tavro.example/cd-ripper");
    // Where the update checker asks for a product's newest release:
    // <releaseFeedScheme>://<releaseFeedHost>/<product>/latest.json. The host may carry ":port"
    // (tests use http against a loopback server). A release build names its feed with
    // `cmake -DTAVRO_UPDATE_FEED_URL=https://<host>`; without one the host is empty and the
    // application does not check for updates.
    QString releaseFeedHost = builtInReleaseFeed().authority();
    QString releaseFeedScheme = QStringLiteral("https");
    // The one host a release may name for its archive, written exactly so (it is also on the
    // trusted host list).
    QString downloadHost = QStringLiteral("downloads.tavro.example");
    // The hosts an update may come from, in lower case and matched exactly: the maker's domain and
    // seven hosts directly below it (the release feed and download hosts among them).
    QStringList trustedDownloadHosts = {
        QStringLiteral("tavro.example"),           QStringLiteral("downloads.tavro.example"),
        QStringLiteral("updates.tavro.example"),   QStringLiteral("www.tavro.example"),
        QStringLiteral("cdn.tavro.example"),       QStringLiteral("files.tavro.example"),
        QStringLiteral("releases.tavro.example"),  QStringLiteral("static.tavro.example"),
    };
    // Scheme and port of a trusted update address (a URL without a port passes too); tests use
    // http and a loopback server's port.
    QString trustedUpdateScheme = QStringLiteral("https");
    int trustedUpdatePort = 443;
    // The team identifier a downloaded update must be signed by.
    QString teamIdentifier = QStringLiteral("TAVRO00000");
    // PEM certificates an update's signature must chain to (the maker's code-signing roots). With
    // none, no downloaded update is accepted.
    QByteArray updateSigningRoots;

    // The release feed this build was made with (TAVRO_UPDATE_FEED_URL, always https), empty when none.
    static QUrl builtInReleaseFeed();

    static const Services &current();
    static void setCurrent(const Services &services);
};

} // namespace tavro
