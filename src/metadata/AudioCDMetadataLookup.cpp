// The disc-ID lookup: reply cache, request, retries.
#include "metadata/AudioCDMetadata.h"

#include "common/AppPaths.h"
#include "common/SafeFile.h"
#include "common/Services.h"
#include "metadata/RipperMusicBrainz.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace tavro {

// Every awaited task is held in a named variable first (see the coroutine rules in Async.h).

namespace {

// This limits one request, so a lookup that retries can last longer than this plus its waits.
constexpr auto requestTimeout = std::chrono::seconds(8);
constexpr auto cacheLifetime = std::chrono::seconds(604800); // 7 days
// Counts the first request too, so at most two waits happen: the guards test attempt < 3, which
// holds for attempts 1 and 2 only.
constexpr int mostAttempts = 3;
// In seconds and inclusive: a delay of 12 is waited out, while 13 ends the lookup with the status
// as an error.
constexpr double longestServerDelay = 12;
// In seconds; the floor for a wait after an overload status when the caller gave no
// retryMissingAfter, so even a requested delay of 0 pauses for 2 s.
constexpr double leastOverloadWait = 2;
// A disc-ID reply lists every release with its recordings; far below this in practice.
constexpr qint64 largestReply = 32LL * 1024 * 1024;

const QString musicBrainzDomain = QStringLiteral("MusicBrainz");

std::chrono::nanoseconds secondsToDuration(double seconds) {
    // NaN and infinity have no integer nanosecond value and converting them is undefined, so they
    // become no wait, as do zero and negative numbers.
    if (!std::isfinite(seconds) || seconds <= 0)
        return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The disc ID names the cache file; anything that could leave the folder gets no cache.
bool usableAsFileName(const QString &id) {
    return !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") && !id.contains(QLatin1Char('/')) &&
           !id.contains(QChar(0));
}

// Blocking: the editions of a fresh cache file, or none (missing, stale, unreadable or unmatched).
std::vector<AudioCDMetadata> readCache(const QString &file, const QString &id, const std::vector<int> &positions) {
    struct stat info {};
    // lstat looks at the entry itself, so for a symbolic link the age tested is that of the link,
    // not of its target.
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0)
        return {};
    const auto modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A file exactly seven days old is already stale.
    if (now - modified >= cacheLifetime) // a date in the future counts as fresh
        return {};
    QByteArray bytes;
    try {
        bytes = SafeFile::readBounded(file, largestReply);
    } catch (const std::exception &) {
        return {};
    }
    // Stored bytes are matched against the track positions again, so a reply saved under this ID
    // can still yield nothing, and the lookup then asks the server.
    return AudioCDMetadata::candidates(bytes, id, positions);
}

// Blocking: stores the raw reply; the editions are returned whether or not this works.
void writeCache(const QString &directory, const QString &file, const QByteArray &body) {
    // The result is ignored: if the folder can't be made, the write below fails as well and that
    // failure is swallowed.
    QDir().mkpath(directory);
    try {
        SafeFile::writeAtomically(file, body);
    } catch (const std::exception &) {
    }
}

// Rethrows the stored exception because its type can be examined only in a handler. Anything that
// isn't a URLError of a listed kind counts as permanent.
bool isTransient(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError &urlError) {
        return AudioCDMetadata::transientNetworkErrors().contains(urlError.kind());
    } catch (...) {
        return false;
    }
}

} // namespace

const std::set<URLError::Kind> &AudioCDMetadata::transientNetworkErrors() {
    using K = URLError::Kind;
    // Built once on the first call, which C++ makes thread-safe, so the returned reference stays
    // valid until the program's static objects are destroyed.
    static const std::set<URLError::Kind> kinds{K::timedOut,
                                                K::cannotFindHost,
                                                K::cannotConnectToHost,
                                                K::dnsLookupFailed,
                                                K::networkConnectionLost,
                                                K::notConnectedToInternet,
                                                K::resourceUnavailable};
    return kinds;
}

QString AudioCDMetadata::cacheFolder() {
    return AppPaths::cachesFolder() + QStringLiteral("/Tavro CD Ripper/CD Metadata");
}

// Tries the cache, then up to three requests. retryMissingAfter has two roles: its presence turns
// on retries after empty replies and transient network errors, and its value is the wait in
// seconds. Without it only overload statuses are retried. Parameters are taken by value because
// the coroutine outlives the caller's full expression, and references could dangle across a
// suspension.
Task<std::vector<AudioCDMetadata>> AudioCDMetadata::lookup(std::optional<QString> id, std::vector<int> positions,
                                                           std::optional<QString> directory, QString userAgent,
                                                           std::optional<double> retryMissingAfter,
                                                           AttemptReporter onAttempt, Download download, Sleep sleep,
                                                           CancellationToken token) {
    if (!id)
        co_return {};
    // Strict mode makes QUrl reject characters that are illegal in a URL instead of repairing
    // them; such an ID then ends as an empty result below.
    const QUrl address(Services::current().musicBrainzBase.toString(QUrl::FullyEncoded) + QStringLiteral("/ws/2/discid/") + *id +
                           QStringLiteral("?inc=recordings+artist-credits+release-groups+labels&fmt=json"),
                       QUrl::StrictMode);
    if (!address.isValid() || address.isRelative() || address.host().isEmpty())
        co_return {};

    std::optional<QString> cacheFile;
    // Without a cache file both the read and the later write are skipped, but the request is still
    // made.
    if (directory && usableAsFileName(*id))
        cacheFile = *directory + QLatin1Char('/') + *id + QStringLiteral(".json");
    if (cacheFile) {
        const QString file = *cacheFile;
        const QString discID = *id;
        auto reading = onWorker([file, discID, positions] { return readCache(file, discID, positions); });
        std::vector<AudioCDMetadata> cached = co_await reading;
        // A hit returns before the loop, so onAttempt is never called for it.
        if (!cached.empty())
            co_return cached;
    }

    HttpRequest request(address);
    request.timeout = requestTimeout;
    request.maxBodySize = largestReply;
    request.setHeader("User-Agent", userAgent.toUtf8());
    token.check();

    const double missingWait = retryMissingAfter.value_or(0);
    for (int attempt = 1;; ++attempt) {
        // The first attempt was checked just before the loop; later ones arrive here from a wait,
        // during which the token may have been cancelled.
        if (attempt > 1)
            token.check();
        if (onAttempt) {
            // The report is awaited, so the request starts only once it has finished. Cancellation
            // is tested again afterwards for the same reason.
            Task<void> reporting = onAttempt(attempt, token);
            co_await reporting;
        }
        token.check();

        std::optional<HttpResponse> response;
        // C++ forbids co_await inside a catch handler, so the error is kept here and the retry
        // wait happens after the try block.
        std::exception_ptr failure;
        try {
            Task<HttpResponse> sending = download(request, token);
            response = co_await sending;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (retryMissingAfter && attempt < mostAttempts && isTransient(failure)) {
                Task<void> waiting = sleep(secondsToDuration(missingWait), token);
                co_await waiting;
                continue;
            }
            std::rethrow_exception(failure);
        }
        token.check(); // a reply that arrives after cancellation is dropped, not cached

        const int status = response->status;
        // Thrown outside the try block above, so it leaves the lookup at once and is never
        // retried.
        if (status < 100 || status > 999)
            throw URLError(URLError::Kind::badServerResponse);

        // A 404 is handled like a 200 without matching editions: an answer of "nothing", not an
        // error.
        if (status == 200 || status == 404) {
            std::vector<AudioCDMetadata> editions;
            if (status == 200) {
                const QByteArray body = response->body;
                const std::optional<QString> discID = id;
                auto decoding = onWorker([body, discID, positions] { return candidates(body, discID, positions); });
                editions = co_await decoding;
                token.check();
            }
            if (!editions.empty()) {
                // Only replies that produced editions are stored. Caching an empty one would hide
                // a disc added to the database for up to seven days.
                if (cacheFile) {
                    const QString folder = *directory;
                    const QString file = *cacheFile;
                    const QByteArray body = response->body;
                    auto writing = onWorker([folder, file, body] { writeCache(folder, file, body); });
                    co_await writing;
                }
                co_return editions;
            }
            // With retryMissingAfter = 3, empty replies to attempts 1 and 2 are each followed by 3
            // s of waiting, and a third empty reply returns no editions.
            if (retryMissingAfter && attempt < mostAttempts) {
                Task<void> waiting = sleep(secondsToDuration(missingWait), token);
                co_await waiting;
                continue;
            }
            co_return {};
        }

        const bool retryable = status == 429 || status == 502 || status == 503 || status == 504;
        double delay = 0;
        // The server's own delay wins, then the caller's, then a doubling one: 2 s after attempt 1
        // and 4 s after attempt 2.
        if (const std::optional<double> asked = retryAfterSeconds(*response))
            delay = *asked;
        else if (retryMissingAfter)
            delay = *retryMissingAfter;
        else
            delay = std::pow(2.0, attempt);
        // The ceiling is tested on the delay before the floor is applied, so a caller's larger
        // retryMissingAfter can still stretch the wait: asked 5 with retryMissingAfter 20 waits 20
        // s. Asked 1 without it waits 2 s.
        if (retryable && attempt < mostAttempts && delay >= 0 && delay <= longestServerDelay) {
            Task<void> waiting = sleep(secondsToDuration(std::max(delay, retryMissingAfter.value_or(leastOverloadWait))), token);
            co_await waiting;
            continue;
        }
        // Reached by statuses that aren't retryable, by an overload on the third attempt and by
        // delays outside the allowed range.
        throw ServiceError(musicBrainzDomain, status);
    }
}

} // namespace tavro
