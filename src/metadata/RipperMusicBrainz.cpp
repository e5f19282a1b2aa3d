/*
 * Spaces out requests by keeping one time, the earliest moment the next request may start. A
 * download sleeps until that moment, moves it one spacing ahead before sending, and may move it
 * further when the reply asks for a pause. Requests are held apart only from others that go
 * through the same object, since the time belongs to that object.
 */
#include "metadata/RipperMusicBrainz.h"

#include "common/AppPaths.h"
#include "common/Services.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavro {

RipperMusicBrainz::RipperMusicBrainz(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

RipperMusicBrainz &RipperMusicBrainz::shared() {
    static RipperMusicBrainz *gate = new RipperMusicBrainz();
    return *gate;
}

QString RipperMusicBrainz::userAgent(const QString &version, const QString &productPage) {
    const QString shortVersion = version.isEmpty() ? QStringLiteral("1") : version;
    return QStringLiteral("Tavro-CD-Ripper/") + shortVersion + QStringLiteral(" (") + productPage + QLatin1Char(')');
}

QString RipperMusicBrainz::userAgent() {
    static const QString text = userAgent(AppPaths::version(), Services::current().productPage);
    return text;
}

std::optional<double> retryAfterSeconds(const HttpResponse &response) {
    const std::optional<QByteArray> header = response.header("Retry-After");
    if (!header || header->isEmpty())
        return std::nullopt;
    const char *begin = header->constData();
    const char *end = begin + header->size();
    // std::from_chars rejects a leading plus, so it is skipped by hand. The minus check keeps
    // "+-5" from being read as -5.
    if (*begin == '+') {
        ++begin;
        if (begin == end || *begin == '-')
            return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || std::isnan(value))
        return std::nullopt;
    return value;
}

Task<HttpResponse> RipperMusicBrainz::download(HttpRequest request, CancellationToken token) {
    using namespace std::chrono;
    // Another caller may take the slot while this one sleeps, so the test is made again after
    // every wake-up.
    while (nextRequest_ && continuousNow() < *nextRequest_) {
        Task<void> waiting = sleepFor(*nextRequest_ - continuousNow(), token);
        co_await waiting;
    }
    // Catches a token cancelled when no sleep was needed, before the slot is claimed.
    token.check();
    // Claimed before the send suspends, so a caller that wakes during the transfer finds the slot
    // already moved.
    nextRequest_ = continuousNow() + duration_cast<nanoseconds>(spacing);

    std::shared_ptr<HttpClient> client = client_ ? client_ : HttpClient::shared();
    Task<HttpResponse> sending = client->send(std::move(request), token);
    HttpResponse response = co_await sending;

    if (response.status == 429 || response.status == 503) {
        const std::optional<double> delay = retryAfterSeconds(response);
        if (delay && std::isfinite(*delay) && *delay > 0) {
            const auto now = continuousNow();
            // Capped while still a double, because a huge value would overflow the nanosecond
            // conversion. A reply asking for 3600 gives 12 s.
            const double capped = std::min(*delay, double(longestRetryAfter.count()));
            const auto deadline = now + duration_cast<nanoseconds>(duration<double>(capped));
            // The later time wins. With a reply 0.2 s after the start asking for 0.5 s, the
            // deadline is 0.7 s and the 1.2 s slot stands.
            nextRequest_ = std::max(nextRequest_.value_or(now), deadline);
        }
    }
    co_return response;
}

} // namespace tavro
