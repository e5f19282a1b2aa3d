#pragma once
// How the self-updater downloads an update archive: straight into a temporary file in chunks,
// asking before it follows a redirect and reporting how much has arrived.
//
// download() blocks and runs its own event loop with its own QNetworkAccessManager, so it belongs
// on a worker thread (prepareManagedApp and install call it from one), never on the GUI thread.
#include "common/Cancellation.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace tavro {

class DownloadSession {
public:
    struct Delegate {
        // Asked with the new address before a redirect is followed. Answering false ends the
        // download with the redirect answer itself (its 3xx status and address). When absent, every
        // redirect is followed except one from https to http.
        std::function<bool(const QUrl &)> willRedirect;
        // Bytes written so far and the size the server announced (0 or less when it announced none).
        // Called on the downloading thread.
        std::function<void(qint64 written, qint64 expected)> didWrite;
    };

    struct Response {
        // The answer's body in a new file in the temporary folder; the caller moves or removes it.
        QString file;
        int status = 0;
        // The address that gave this answer (after the redirects that were followed).
        QUrl url;
    };

    // No data moving for this long fails the download with URLError timedOut.
    std::chrono::milliseconds idleTimeout{60000};
    // A larger answer fails with URLError dataLengthExceedsMaximum.
    qint64 maxSize = 2LL * 1024 * 1024 * 1024;
    // Redirects followed before URLError httpTooManyRedirects.
    int maxRedirects = 16;

    // Throws URLError on transport failures (the temporary file is then removed) and
    // CancellationError when the token is cancelled.
    Response download(const QUrl &url, const Delegate &delegate, CancellationToken token) const;

    // The process's session.
    static std::shared_ptr<DownloadSession> shared();
};

} // namespace tavro
