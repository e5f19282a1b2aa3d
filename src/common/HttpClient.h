#pragma once
// The HTTP client every web request goes through.
//  - HttpClient: the interface (tests inject a fake with HttpClient::setShared or by passing one in).
//  - NetworkHttpClient: the real client, one QNetworkAccessManager on the GUI thread.
//  - URLError: a transport failure with its kind (time-out, host not found, ...). HTTP error statuses
//    are no failure: they come back as an HttpResponse.
//  - ServiceError: a failure in a named domain with a code ("MusicBrainz", an HTTP status).
// Cancelling the token aborts the transfer and ends the request in CancellationError.
#include "common/Async.h"
#include "common/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tavro {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// The first value of a header, compared case-insensitively by name.
std::optional<QByteArray> headerValue(const HttpHeaders &headers, QByteArrayView name);

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Idle time-out: the request fails with URLError::Kind::timedOut when no data moves for this long.
    std::chrono::milliseconds timeout{60000};
    // Total time-out: the request fails with URLError::Kind::timedOut when it has not finished this
    // long after it was sent, however steadily data moves (a server that trickles bytes). Measured
    // on the continuous clock. None: no limit beyond the idle time-out.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Largest body accepted; a longer one aborts the transfer with dataLengthExceedsMaximum.
    qint64 maxBodySize = 64LL * 1024 * 1024;

    HttpRequest() = default;
    explicit HttpRequest(QUrl address) : url(std::move(address)) {}
    // Replaces any header of that name (case-insensitive).
    void setHeader(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> header(QByteArrayView name) const { return headerValue(headers, name); }
};

struct HttpResponse {
    int status = 0;
    QUrl url; // the address that answered, after redirects
    HttpHeaders headers;
    QByteArray body;

    std::optional<QByteArray> header(QByteArrayView name) const { return headerValue(headers, name); }
};

class URLError : public std::exception {
public:
    enum class Kind {
        unknown,
        badURL,
        unsupportedURL,
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        dnsLookupFailed,
        networkConnectionLost,
        notConnectedToInternet,
        resourceUnavailable,
        httpTooManyRedirects,
        redirectToNonExistentLocation,
        badServerResponse,
        cannotDecodeContentData,
        cannotParseResponse,
        dataLengthExceedsMaximum,
        secureConnectionFailed,
        serverCertificateUntrusted,
    };

    explicit URLError(Kind kind, QString detail = {});
    Kind kind() const noexcept { return kind_; }
    // Extra context for logs (the transport's own message); not part of what().
    const QString &detail() const noexcept { return detail_; }
    // One English sentence describing the kind.
    QString description() const;
    const char *what() const noexcept override { return what_.c_str(); }
    bool operator==(const URLError &other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
    QString detail_;
    std::string what_;
};

// An error of a named domain with a numeric code and nothing more ("MusicBrainz", 503).
class ServiceError : public std::exception {
public:
    ServiceError(QString domain, int code);
    const QString &domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const char *what() const noexcept override { return what_.c_str(); }
    bool operator==(const ServiceError &other) const { return domain_ == other.domain_ && code_ == other.code_; }

private:
    QString domain_;
    int code_;
    std::string what_;
};

// For code that drives a QNetworkReply itself: whether the reply's error only stands for an HTTP
// error status (the response is then the answer, not a failure), and the URLError kind of a
// transport failure.
bool isHttpStatusError(QNetworkReply::NetworkError error);
URLError::Kind urlErrorKind(QNetworkReply::NetworkError error);

class HttpClient {
public:
    virtual ~HttpClient();
    // Sends one request and returns the whole reply, whatever its HTTP status.
    // Throws URLError on transport failures, CancellationError when the token is cancelled.
    virtual Task<HttpResponse> send(HttpRequest request, CancellationToken token) = 0;

    // The process's client: a NetworkHttpClient unless replaced.
    static std::shared_ptr<HttpClient> shared();
    // Replaces the process's client; nullptr restores the network one.
    static void setShared(std::shared_ptr<HttpClient> client);
};

// Talks to the network through one QNetworkAccessManager on the GUI thread. send() must be called on
// the GUI thread (where all coroutines run). Redirects are followed unless they lead from https to
// http. Only http and https addresses are accepted.
class NetworkHttpClient : public HttpClient {
public:
    Task<HttpResponse> send(HttpRequest request, CancellationToken token) override;
};

} // namespace tavro
