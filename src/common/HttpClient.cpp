/*
 * Sends HTTP requests as coroutines on the GUI thread and sorts each outcome into a response, a
 * URLError or a cancellation. send() starts a reply, lets signal handlers collect the body and
 * enforce the time and size limits, and suspends until the reply finishes. The handlers can't
 * throw into the coroutine, so they record a reason in a shared Transfer and abort; send() reads
 * that reason after it resumes. The shared client is created on first use under a mutex and can be
 * replaced.
 */
#include "common/HttpClient.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <mutex>
#include <stdexcept>

namespace tavro {

std::optional<QByteArray> headerValue(const HttpHeaders &headers, QByteArrayView name) {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value) {
    // Every entry of that name goes first, so exactly one is left, at the end of the list.
    headers.removeIf([&](const auto &entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.emplace_back(name, value);
}

// ---- errors ----

static QString kindDescription(URLError::Kind kind) {
    using K = URLError::Kind;
    // There is no default branch, so a compiler can warn when a new kind has no sentence; unknown
    // leaves the switch for the general one.
    switch (kind) {
    case K::badURL: return QStringLiteral("The web address is not valid.");
    case K::unsupportedURL: return QStringLiteral("The web address is not supported.");
    case K::timedOut: return QStringLiteral("The request timed out.");
    case K::cannotFindHost: return QStringLiteral("A server with the specified hostname could not be found.");
    case K::cannotConnectToHost: return QStringLiteral("Could not connect to the server.");
    case K::dnsLookupFailed: return QStringLiteral("The server’s name could not be looked up.");
    case K::networkConnectionLost: return QStringLiteral("The network connection was lost.");
    case K::notConnectedToInternet: return QStringLiteral("The Internet connection appears to be offline.");
    case K::resourceUnavailable: return QStringLiteral("The requested resource is not available.");
    case K::httpTooManyRedirects: return QStringLiteral("There were too many redirects.");
    case K::redirectToNonExistentLocation: return QStringLiteral("The server redirected to an address that can’t be used.");
    case K::badServerResponse: return QStringLiteral("The server gave a bad response.");
    case K::cannotDecodeContentData: return QStringLiteral("The server’s response could not be decoded.");
    case K::cannotParseResponse: return QStringLiteral("The server’s response could not be read.");
    case K::dataLengthExceedsMaximum: return QStringLiteral("The server’s response is too large.");
    case K::secureConnectionFailed: return QStringLiteral("A secure connection to the server could not be made.");
    case K::serverCertificateUntrusted: return QStringLiteral("The server’s certificate is not trusted.");
    case K::unknown: break;
    }
    return QStringLiteral("The network request failed.");
}

URLError::URLError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(kindDescription(kind).toStdString()) {}

QString URLError::description() const { return kindDescription(kind_); }

// The text is built from domain_, since the parameter has been moved from by then. "MusicBrainz"
// with 503 gives "MusicBrainz error 503."
ServiceError::ServiceError(QString domain, int code)
    : domain_(std::move(domain)), code_(code),
      what_(QStringLiteral("%1 error %2.").arg(domain_).arg(code_).toStdString()) {}

// ---- the shared client ----

HttpClient::~HttpClient() = default;

namespace {
std::mutex sharedMutex;
std::shared_ptr<HttpClient> sharedClient;
} // namespace

std::shared_ptr<HttpClient> HttpClient::shared() {
    std::lock_guard lock(sharedMutex);
    // Also reached after setShared(nullptr), so the next caller gets a new network client. Callers
    // that still hold the old one keep it alive.
    if (!sharedClient)
        sharedClient = std::make_shared<NetworkHttpClient>();
    return sharedClient;
}

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
    std::lock_guard lock(sharedMutex);
    sharedClient = std::move(client);
}

// ---- the network client ----

namespace {

QNetworkAccessManager *manager() {
    // The manager belongs to the thread that creates it and must be used there, so the thread is
    // checked on every call, not just the first.
    auto *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        throw std::logic_error("NetworkHttpClient::send must run on the GUI thread");
    // Never deleted: replies in flight at exit may still refer to it.
    static QNetworkAccessManager *instance = new QNetworkAccessManager();
    return instance;
}

// State shared by send() and its signal handlers. The two flags tell why a reply was aborted,
// since Qt reports each abort as the same cancelled operation. The QPointer turns null once the
// reply is deleted, so a late handler finds nothing to abort.
struct Transfer {
    QPointer<QNetworkReply> reply;
    QByteArray body;
    qint64 maxBodySize = 0;
    bool timedOut = false;
    bool tooLarge = false;
};

struct FinishedAwaiter {
    QNetworkReply *reply;
    // A reply that has already finished won't emit finished again, so waiting for it would hang
    // the coroutine.
    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        // Resume from the event loop, never from inside the reply's own signal emission.
        auto once = std::make_shared<detail::ResumeOnce>(handle, detail::threadContext());
        QObject::connect(reply, &QNetworkReply::finished, reply, [once] { once->fire(); });
    }
    void await_resume() const noexcept {}
};

// Lets a unique_ptr own a reply: deletion waits for the event loop, because Qt may still be
// working with the object when send() leaves.
struct DeleteLater {
    void operator()(QObject *object) const {
        if (object)
            object->deleteLater();
    }
};

// Errors that QNetworkAccessManager raises for an HTTP status; the response itself is the answer.
bool isStatusErrorImpl(QNetworkReply::NetworkError error) {
    // Only errors that stand for a status the server sent belong here. One missing from this list
    // would make send() throw and lose the response body.
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    // Qt uses this for status 400, despite the protocol-style name.
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

// Maps transport failures only. A cancelled operation would end as unknown, so send() checks its
// own abort reasons before it asks here.
URLError::Kind mapErrorImpl(QNetworkReply::NetworkError error) {
    using K = URLError::Kind;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return K::cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return K::networkConnectionLost;
    case QNetworkReply::HostNotFoundError:
        return K::cannotFindHost;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return K::timedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return K::secureConnectionFailed;
    case QNetworkReply::NetworkSessionFailedError:
        return K::notConnectedToInternet;
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return K::resourceUnavailable;
    case QNetworkReply::TooManyRedirectsError:
        return K::httpTooManyRedirects;
    case QNetworkReply::InsecureRedirectError:
        return K::redirectToNonExistentLocation;
    case QNetworkReply::ProtocolUnknownError:
        return K::unsupportedURL;
    case QNetworkReply::ProtocolFailure:
        return K::badServerResponse;
    default:
        return K::unknown;
    }
}

// With an encoding such as gzip, Content-Length counts the compressed bytes while the body may
// arrive decompressed, so callers skip their length checks when this is true.
bool contentIsEncoded(const QNetworkReply *reply) {
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    return !encoding.isEmpty() && encoding != "identity";
}

} // namespace

bool isHttpStatusError(QNetworkReply::NetworkError error) { return isStatusErrorImpl(error); }

URLError::Kind urlErrorKind(QNetworkReply::NetworkError error) { return mapErrorImpl(error); }

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension. Checks on the token and address come first, before any network work.
Task<HttpResponse> NetworkHttpClient::send(HttpRequest request, CancellationToken token) {
    token.check();
    const QUrl url = request.url;
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw URLError(URLError::Kind::badURL);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw URLError(URLError::Kind::unsupportedURL);

    QNetworkRequest networkRequest(url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A longer chain ends in TooManyRedirectsError, which becomes httpTooManyRedirects.
    networkRequest.setMaximumRedirectsAllowed(16);

    auto transfer = std::make_shared<Transfer>();
    transfer->maxBodySize = request.maxBodySize;
    // Owning the reply here means that every way out, including each throw below, schedules its
    // deletion. A GET that carries a body takes the custom path, because get() is called without
    // one.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(
        request.body.isEmpty() && request.method == "GET"
            ? manager()->get(networkRequest)
            : manager()->sendCustomRequest(networkRequest, request.method, request.body));
    QNetworkReply *raw = reply.get();
    transfer->reply = raw;

    // The timers are children of the reply, so they are deleted with it.
    auto *idle = new QTimer(raw);
    idle->setSingleShot(true);
    // A zero or negative time-out becomes 1 ms, so it expires almost at once instead of meaning no
    // limit.
    idle->setInterval(std::max<std::chrono::milliseconds>(request.timeout, std::chrono::milliseconds(1)));
    QObject::connect(idle, &QTimer::timeout, raw, [transfer] {
        if (transfer->reply && !transfer->reply->isFinished()) {
            // Set before abort(), which emits finished, so the reason is in place when the
            // coroutine resumes.
            transfer->timedOut = true;
            transfer->reply->abort();
        }
    });
    // The total limit: a timer for the common case, and a look at the continuous clock on every
    // sign of activity, since the timer's clock stands still while the machine sleeps.
    std::optional<std::chrono::nanoseconds> deadline;
    QTimer *total = nullptr;
    if (request.totalTimeout) {
        const auto limit = std::max<std::chrono::milliseconds>(*request.totalTimeout, std::chrono::milliseconds(1));
        deadline = continuousNow() + limit;
        total = new QTimer(raw);
        total->setSingleShot(true);
        total->setInterval(limit);
    }
    // True (after aborting the transfer) once the total limit has passed.
    auto pastDeadline = [transfer, deadline] {
        // Without a total limit this is always false, and the handlers that call it simply carry
        // on.
        if (!deadline || continuousNow() < *deadline)
            return false;
        if (transfer->reply && !transfer->reply->isFinished()) {
            transfer->timedOut = true;
            transfer->reply->abort();
        }
        return true;
    };
    if (total) {
        // The timer can fire while the continuous clock still has time left. It then restarts for
        // the remainder, rounded up: 2.3 ms left gives 3 ms, so it doesn't wake early again for
        // the fraction.
        QObject::connect(total, &QTimer::timeout, raw, [pastDeadline, total, deadline] {
            if (!pastDeadline()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - continuousNow());
                total->start(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(1)));
            }
        });
    }
    // Any progress restarts the idle countdown, unless the total limit has just ended the
    // transfer.
    auto activity = [idle, pastDeadline] {
        if (!pastDeadline())
            idle->start();
    };
    QObject::connect(raw, &QNetworkReply::downloadProgress, idle, activity);
    QObject::connect(raw, &QNetworkReply::uploadProgress, idle, activity);
    QObject::connect(raw, &QNetworkReply::redirected, idle, activity);
    // Refuses a body by its declared length before it is downloaded. With a limit of 1000, a
    // Content-Length of 1000 passes and 1001 aborts; a missing or unreadable length is left to the
    // count in readyRead.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [transfer, idle, pastDeadline] {
        if (pastDeadline())
            return;
        idle->start();
        QNetworkReply *r = transfer->reply;
        if (!r || contentIsEncoded(r))
            return;
        bool ok = false;
        const qint64 declared = r->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (ok && declared > transfer->maxBodySize) {
            transfer->tooLarge = true;
            r->abort();
        }
    });
    QObject::connect(raw, &QIODevice::readyRead, raw, [transfer, idle, pastDeadline] {
        if (pastDeadline())
            return;
        idle->start();
        QNetworkReply *r = transfer->reply;
        if (!r)
            return;
        // Counts the bytes really received, which covers replies with no declared length or an
        // encoded body. The buffer is emptied before the abort because the body won't be returned.
        transfer->body += r->readAll();
        if (transfer->body.size() > transfer->maxBodySize) {
            transfer->tooLarge = true;
            transfer->body.clear();
            r->abort();
        }
    });
    idle->start();
    if (total)
        total->start();

    QObject *context = detail::threadContext();
    std::optional<CancellationRegistration> registration;
    // The callback captures the shared Transfer and not the raw reply: the queued call may run
    // after send() has ended, when the QPointer is null.
    registration.emplace(token, [transfer, context] {
        // May run on any thread; the reply is touched only on its own.
        QMetaObject::invokeMethod(
            context,
            [transfer] {
                if (transfer->reply)
                    transfer->reply->abort();
            },
            Qt::QueuedConnection);
    });

    // The signal handlers above do their work while the coroutine is suspended here.
    co_await FinishedAwaiter{raw};
    // From here on the outcome is settled by this coroutine, so the callback is dropped and the
    // timers stopped.
    registration.reset();
    idle->stop();
    if (total)
        total->stop();

    // Cancellation wins over every other outcome, even when the reply had already finished
    // successfully.
    if (token.isCancelled())
        throw CancellationError();
    // Collects bytes that no readyRead handler has read, so the size limit is applied once more.
    if (!transfer->tooLarge && raw->isOpen()) {
        transfer->body += raw->readAll();
        if (transfer->body.size() > transfer->maxBodySize)
            transfer->tooLarge = true;
    }
    // These two reasons are tested before raw->error(), which after an abort would only yield the
    // unknown kind.
    if (transfer->tooLarge)
        throw URLError(URLError::Kind::dataLengthExceedsMaximum);
    if (transfer->timedOut)
        throw URLError(URLError::Kind::timedOut);

    const QNetworkReply::NetworkError error = raw->error();
    const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    // A 404 arrives with ContentNotFoundError and status 404, so it goes on as a normal response.
    // The same error without a status throws.
    if (error != QNetworkReply::NoError && !(isHttpStatusError(error) && status > 0))
        throw URLError(urlErrorKind(error), raw->errorString());
    // No status at all counts as 0 and ends here too.
    if (status < 100 || status > 999)
        throw URLError(URLError::Kind::badServerResponse);
    // A connection closed before the announced length arrived still ends without an error here.
    if (request.method != "HEAD" && status != 204 && status != 304 && !contentIsEncoded(raw)) {
        // HEAD, 204 and 304 replies carry no body whatever length they declare. Otherwise a
        // declared 1000 bytes with 600 received is reported as a lost connection; an absent or
        // unreadable length is not checked.
        bool ok = false;
        const qint64 declared = raw->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (ok && declared != transfer->body.size())
            throw URLError(URLError::Kind::networkConnectionLost);
    }

    HttpResponse response;
    response.status = status;
    response.url = raw->url();
    // Repeated header names stay separate entries, in the order Qt lists them.
    for (const auto &pair : raw->rawHeaderPairs())
        response.headers.emplace_back(pair.first, pair.second);
    // Moved to avoid copying a large body; an abort still queued looks only at the reply, never at
    // this buffer.
    response.body = std::move(transfer->body);
    co_return response;
}

} // namespace tavro
