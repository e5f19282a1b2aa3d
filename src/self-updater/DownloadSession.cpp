/*
 * Fetches a URL into a temporary file on the calling thread, one request per redirect hop. Each
 * hop runs a local event loop in which the reply's signals write chunks and a timer watches for
 * cancellation and idling. The callbacks do not throw these conditions but set flags and abort the
 * reply; once the loop has ended the flags are turned into exceptions in a fixed order. The file
 * is deleted on every way out except a returned Response.
 */
#include "self-updater/DownloadSession.h"

#include "common/AppPaths.h"
#include "common/Errors.h"
#include "common/HttpClient.h"
#include "common/SafeFile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace tavro {

namespace {

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The downloaded file, removed unless handed to the caller.
struct TemporaryFile {
    QString path;
    FileDescriptor fd;
    // Set only when the path is handed over in a Response; until then an exception removes the
    // file.
    bool keep = false;
    ~TemporaryFile() {
        if (!keep && !path.isEmpty())
            ::unlink(QFile::encodeName(path).constData());
    }
};

} // namespace

DownloadSession::Response DownloadSession::download(const QUrl &url, const Delegate &delegate,
                                                    CancellationToken token) const {
    // A process without a QCoreApplication passes this test; only the application's own thread is
    // refused.
    if (auto *app = QCoreApplication::instance(); app && QThread::currentThread() == app->thread())
        throw std::logic_error("DownloadSession::download blocks; run it on a worker thread");
    token.check();
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw URLError(URLError::Kind::badURL);

    TemporaryFile file;
    QByteArray pattern = QFile::encodeName(AppPaths::temporaryFolder() + QStringLiteral("/tavro-download-XXXXXX"));
    file.fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.fd.isValid())
        throw PosixError(errno);
    // mkostemp has replaced the X characters in pattern with the real name, so the path can be
    // taken from it only now.
    file.path = QFile::decodeName(pattern);

    QNetworkAccessManager manager;
    QUrl current = url;
    // redirects counts the hops already followed. With maxRedirects at 16 there are at most 17
    // requests, and a 17th redirect to be followed throws.
    for (int redirects = 0;; ++redirects) {
        // Checked on every hop, because a redirect may lead to a scheme other than the first
        // address had.
        const QString scheme = current.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw URLError(URLError::Kind::unsupportedURL);
        // All hops share one file, so each request starts with it empty and at offset 0.
        PosixError::check(::ftruncate(file.fd.get(), 0));
        PosixError::check(::lseek(file.fd.get(), 0, SEEK_SET));

        QNetworkRequest request(current);
        // Qt must not follow redirects itself, or the delegate would not be asked.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // The bytes exactly as published: the checksum is over them.
        request.setRawHeader("Accept-Encoding", "identity");
        std::unique_ptr<QNetworkReply> reply(manager.get(request));

        QEventLoop loop;
        qint64 written = 0;
        qint64 expected = -1;
        int status = 0;
        bool timedOut = false, tooLarge = false, cancelled = false;
        // Holds a failed write until the event loop has ended, since exceptions must not pass
        // through Qt's signal delivery.
        std::exception_ptr writeError;
        auto lastActivity = std::chrono::steady_clock::now();

        // Records the status that consume needs to recognise a redirect's body, and stops an
        // answer announced as too large before its body is stored.
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
            lastActivity = std::chrono::steady_clock::now();
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            bool ok = false;
            const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
            expected = ok ? length : -1;
            if (!isRedirect(status) && expected > maxSize) {
                tooLarge = true;
                reply->abort();
            }
        });
        auto consume = [&] {
            lastActivity = std::chrono::steady_clock::now();
            const QByteArray chunk = reply->readAll();
            if (chunk.isEmpty() || isRedirect(status) || writeError || tooLarge)
                return; // a redirect's own body is not the download
            // Also covers answers without a length or with a wrong one. With 2,147,483,000 bytes
            // written, a chunk of 1,000 would pass the 2 GiB limit of 2,147,483,648 and is dropped
            // whole; reaching the limit exactly is allowed.
            if (written + chunk.size() > maxSize) {
                tooLarge = true;
                reply->abort();
                return;
            }
            try {
                SafeFile::writeAll(file.fd.get(), chunk);
            } catch (...) {
                writeError = std::current_exception();
                reply->abort();
                return;
            }
            written += chunk.size();
            if (delegate.didWrite)
                delegate.didWrite(written, expected);
        };
        QObject::connect(reply.get(), &QIODevice::readyRead, &loop, consume);
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Cancellation and the idle time-out are polled on this thread, so nothing from another
        // thread ever touches the reply.
        QTimer poll;
        poll.setInterval(std::chrono::milliseconds(50));
        // lastActivity moves with headers and data, so this limits silence and not the total time.
        // Waiting for the connection counts as silence too.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (reply->isFinished())
                return;
            if (token.isCancelled()) {
                cancelled = true;
                reply->abort();
            } else if (std::chrono::steady_clock::now() - lastActivity > idleTimeout) {
                timedOut = true;
                reply->abort();
            }
        });
        poll.start();
        // If the reply had already finished, nothing would be left to quit the loop and exec would
        // not return.
        if (!reply->isFinished())
            loop.exec();
        poll.stop();

        // The flags come before reply->error(), because an abort made here also shows up there as
        // a network error and would hide the real cause.
        if (cancelled || token.isCancelled())
            throw CancellationError();
        if (writeError)
            std::rethrow_exception(writeError);
        if (tooLarge)
            throw URLError(URLError::Kind::dataLengthExceedsMaximum);
        if (timedOut)
            throw URLError(URLError::Kind::timedOut);
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = reply->error();
        // An HTTP error answer that has a status is not thrown; the caller finds the status in the
        // Response.
        if (error != QNetworkReply::NoError && !(isHttpStatusError(error) && status > 0))
            throw URLError(urlErrorKind(error), reply->errorString());
        if (status < 100 || status > 999)
            throw URLError(URLError::Kind::badServerResponse);

        if (isRedirect(status)) {
            const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (target.isValid()) {
                // The target may be relative, so it is resolved against the address of this hop
                // and not against the first one.
                const QUrl next = current.resolved(target);
                const bool follow = delegate.willRedirect
                                        ? delegate.willRedirect(next)
                                        : !(current.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"));
                if (follow) {
                    if (redirects >= maxRedirects)
                        throw URLError(URLError::Kind::httpTooManyRedirects);
                    current = next;
                    continue;
                }
            }
            // Not followed: the redirect answer itself is the result, with an empty body.
            PosixError::check(::ftruncate(file.fd.get(), 0));
        } else {
            // Picks up bytes still buffered when the reply finished. It can set the flags again,
            // hence the repeated checks.
            consume();
            if (writeError)
                std::rethrow_exception(writeError);
            if (tooLarge)
                throw URLError(URLError::Kind::dataLengthExceedsMaximum);
            // With 1000 bytes announced and 900 written the body was cut short. Without a usable
            // Content-Length, expected is -1 and this cannot be detected.
            if (expected >= 0 && expected != written)
                throw URLError(URLError::Kind::networkConnectionLost);
        }
        // The descriptor is closed before the caller gets the path, and keep stops the destructor
        // from deleting the file.
        file.fd.reset();
        file.keep = true;
        return Response{file.path, status, current};
    }
}

std::shared_ptr<DownloadSession> DownloadSession::shared() {
    // Initialisation of a local static is thread-safe in C++. Calls running at once share only the
    // settings, as each has its own manager, loop and file.
    static std::shared_ptr<DownloadSession> session = std::make_shared<DownloadSession>();
    return session;
}

} // namespace tavro
