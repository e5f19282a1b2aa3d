#pragma once
// The one gate every MusicBrainz request passes through. It starts requests at least 1.2 s apart
// (measured between starts, on the continuous clock) and, after a 429 or 503 reply with a numeric
// Retry-After, holds the next start back until that delay (at most 12 s) after the reply. It never
// retries and never judges a reply; callers decide what a status means.
// Runs on the GUI thread like every coroutine; waiting callers are let in one at a time.
#include "common/Async.h"
#include "common/HttpClient.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tavro {

class RipperMusicBrainz {
public:
    // Requests go through client, or HttpClient::shared() when none is given.
    explicit RipperMusicBrainz(std::shared_ptr<HttpClient> client = nullptr);

    // The process's gate, created on first use and never released.
    static RipperMusicBrainz &shared();

    // "Tavro-CD-Ripper/<version> (<product page>)", computed once on first use from the build's
    // version and the product page setting.
    static QString userAgent();
    // The same text for a given version ("1" when empty) and product page.
    static QString userAgent(const QString &version, const QString &productPage);

    // Waits for the request's slot, sends it unchanged and returns the reply whatever its status.
    // CancellationError when the token is cancelled before the send (nothing is sent and the slot is
    // left as it was) or during the transfer; transport errors are rethrown.
    Task<HttpResponse> download(HttpRequest request, CancellationToken token);

    // Earliest start of the next request on the continuous clock (continuousNow()); empty before
    // the first request.
    std::optional<std::chrono::nanoseconds> nextRequest() const { return nextRequest_; }

    static constexpr std::chrono::milliseconds spacing{1200};
    static constexpr std::chrono::seconds longestRetryAfter{12};

private:
    std::shared_ptr<HttpClient> client_;
    std::optional<std::chrono::nanoseconds> nextRequest_;
};

// The value of a reply's "Retry-After" header read in full as a decimal floating-point number of
// seconds (HTTP dates and other text give nothing). The value is returned as read: it may be zero,
// negative or infinite.
std::optional<double> retryAfterSeconds(const HttpResponse &response);

} // namespace tavro
