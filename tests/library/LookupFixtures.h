#pragma once
// Shared pieces of the library's lookup and cover tests: a disc, editions, disc-ID replies,
// scripted lookup services, a library on temporary folders with a disc shown, and waiting.
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/Async.h"
#include "common/HttpClient.h"
#include "common/Services.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tavro::test {

inline const QString kDiscID = QStringLiteral("Wn8eRBtfLDfM0qjYPdxrz.Zjs_U-");

// A disc of tracks 1..count in the volume `volume`, titled after the volume's last component.
inline AudioCDDisc makeDisc(const QString &volume = QStringLiteral("/media/Harbour Lights"), int count = 3,
                            std::optional<QString> discID = kDiscID) {
    AudioCDDisc disc;
    disc.id.volume = volume;
    disc.id.tableOfContents = QByteArray(32, char(volume.size()));
    disc.title = volume.section(QLatin1Char('/'), -1);
    disc.musicBrainzID = discID;
    disc.allAudioTracksAvailable = true;
    for (int number = 1; number <= count; ++number) {
        LocalTrack track;
        track.url = volume + QStringLiteral("/%1 Audio Track.aiff").arg(number);
        track.title = QStringLiteral("Audio Track %1").arg(number);
        track.trackNumber = number;
        track.duration = 180 + number;
        track.audioCD = disc.id;
        disc.tracks.push_back(track);
    }
    return disc;
}

// An edition of `release` whose tracks have the given positions, titled "<title> <position>".
inline AudioCDMetadata makeEdition(QUuid release, const QString &title, std::vector<int> positions = {1, 2, 3}) {
    AudioCDMetadata edition;
    edition.releaseID = release;
    edition.title = title;
    edition.artist = QStringLiteral("Harbour Lights");
    for (int position : positions)
        edition.tracks.push_back({position, title + QStringLiteral(" %1").arg(position), edition.artist});
    return edition;
}

// One release of a disc-ID reply.
struct ReleaseReply {
    QUuid id;
    QString title;
    std::vector<int> positions{1, 2, 3};
    std::optional<QString> date;
    std::optional<QUuid> group;
    QStringList catalogNumbers;
};

// A disc-ID reply listing the releases, each with one CD medium that carries kDiscID.
inline QByteArray discReply(const std::vector<ReleaseReply> &releases) {
    QJsonArray list;
    for (const ReleaseReply &release : releases) {
        QJsonArray tracks;
        for (int position : release.positions)
            tracks.append(QJsonObject{{"position", position}, {"title", release.title + QStringLiteral(" %1").arg(position)}});
        QJsonObject medium{{"position", 1},
                           {"format", "CD"},
                           {"discs", QJsonArray{QJsonObject{{"id", kDiscID}}}},
                           {"tracks", tracks}};
        QJsonObject object{{"id", release.id.toString(QUuid::WithoutBraces)},
                           {"title", release.title},
                           {"artist-credit", QJsonArray{QJsonObject{{"name", "Harbour Lights"}}}},
                           {"media", QJsonArray{medium}}};
        if (release.date)
            object.insert("date", *release.date);
        if (release.group)
            object.insert("release-group", QJsonObject{{"id", release.group->toString(QUuid::WithoutBraces)}});
        QJsonArray labels;
        for (const QString &number : release.catalogNumbers)
            labels.append(QJsonObject{{"catalog-number", number}});
        if (!labels.isEmpty())
            object.insert("label-info", labels);
        list.append(object);
    }
    return QJsonDocument(QJsonObject{{"releases", list}}).toJson(QJsonDocument::Compact);
}

// Scripted lookup services: each request takes the next outcome (a transport failure or a
// response); it pauses a moment first so that a lookup always suspends. Sleeps are recorded and
// return at once.
struct FakeMusicBrainz {
    using Outcome = std::variant<URLError::Kind, HttpResponse>;
    std::deque<Outcome> script;
    std::vector<HttpRequest> requests;
    std::vector<double> sleeps;
    int cancelledRequests = 0;

    static HttpResponse reply(int status, QByteArray body = {}) {
        HttpResponse response;
        response.status = status;
        response.body = std::move(body);
        return response;
    }

    static Task<HttpResponse> download(std::shared_ptr<FakeMusicBrainz> fake, HttpRequest request,
                                       CancellationToken token) {
        fake->requests.push_back(request);
        bool cancelled = false;
        try {
            Task<void> pausing = sleepFor(std::chrono::milliseconds(5), token);
            co_await pausing;
        } catch (const CancellationError &) {
            cancelled = true;
        }
        if (cancelled) {
            ++fake->cancelledRequests;
            throw CancellationError();
        }
        if (fake->script.empty())
            co_return reply(404);
        Outcome next = fake->script.front();
        fake->script.pop_front();
        if (const auto *kind = std::get_if<URLError::Kind>(&next))
            throw URLError(*kind);
        co_return std::get<HttpResponse>(next);
    }

    static Task<void> sleep(std::shared_ptr<FakeMusicBrainz> fake, std::chrono::nanoseconds duration,
                            CancellationToken token) {
        token.check();
        fake->sleeps.push_back(std::chrono::duration<double>(duration).count());
        co_return;
    }

    static RipLibrary::LookupServices services(std::shared_ptr<FakeMusicBrainz> fake,
                                               std::optional<QString> cacheDirectory = std::nullopt) {
        RipLibrary::LookupServices services;
        services.download = [fake](HttpRequest request, CancellationToken token) {
            return download(fake, std::move(request), token);
        };
        services.sleep = [fake](std::chrono::nanoseconds duration, CancellationToken token) {
            return sleep(fake, duration, token);
        };
        services.cacheDirectory = std::move(cacheDirectory);
        return services;
    }
};

// Waits for a task to end (whatever its outcome).
inline void finish(const RipLibrary::OptionalTask &task) {
    if (!task)
        return;
    TaskHandle<> handle = *task;
    try {
        syncWait(handle.result());
    } catch (...) {
    }
}

// Runs the event loop until the predicate holds; false after 10 s.
inline bool waitUntil(const std::function<bool()> &done) {
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A library whose data, caches and temporary folders are temporary, and whose web addresses lead
// to a loopback server (answering 404 unless a test scripts it).
struct LibraryHarness {
    TempDir temp;
    LoopbackHttpServer server;
    std::shared_ptr<QSettings> settings;
    std::unique_ptr<RipLibrary> library;

    LibraryHarness() {
        AppPaths::setCachesFolder(temp.file(QStringLiteral("Caches")));
        AppPaths::setTemporaryFolder(temporaryFolder());
        QDir().mkpath(temporaryFolder());
        Services services;
        services.musicBrainzBase = server.base();
        services.coverArtBase = server.url(QStringLiteral("/caa/"));
        Services::setCurrent(services);
        settings = std::make_shared<QSettings>(temp.file(QStringLiteral("settings.ini")), QSettings::IniFormat);
        library = std::make_unique<RipLibrary>(settings, temp.file(QStringLiteral("Data")));
    }

    ~LibraryHarness() {
        settle();
        library.reset();
        AppPaths::setCachesFolder({});
        AppPaths::setTemporaryFolder({});
        Services::setCurrent(Services());
    }

    QString temporaryFolder() const { return temp.file(QStringLiteral("tmp")); }

    QStringList temporaryFiles() const {
        return QDir(temporaryFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Lists the disc with a mount ID and shows it with its own details, idle and scanned, as a
    // selection leaves it before its lookup starts.
    void show(const AudioCDDisc &disc) {
        library->setDiscs({disc});
        library->setMountedDiscs({{disc.id, QUuid::createUuid()}});
        library->setScanning(false);
        library->setDisc(disc);
        library->setAlbum(disc.title);
        library->setArtist({});
        library->setDiscNumber(1);
        library->setTracks(disc.tracks);
    }

    // Waits for the running lookup and then for the cover download, if any.
    void settle() {
        finish(library->metadataTask());
        finish(library->artworkTask());
    }
};

} // namespace tavro::test
