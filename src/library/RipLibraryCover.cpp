// Cover art: the front cover of the applied edition downloaded from the Cover Art Archive, a cover
// file chosen by the user, and the test of what makes a file an acceptable cover.
#include "library/RipLibrary.h"

#include "common/AppPaths.h"
#include "common/HttpClient.h"
#include "common/SafeFile.h"
#include "rip/CoverImage.h"

#include <QFile>
#include <QPointer>
#include <QUuid>

#include <exception>

namespace tavro {

// Every awaited task is held in a named variable first (see the coroutine rules in Async.h).

namespace {

const QString unacceptableCover = QStringLiteral("Choose a readable JPEG or PNG of up to 5 MB.");

// "jpg" or "png" for the bytes of a complete JPEG or PNG of 1 to 5,000,000 bytes. Blocking.
std::optional<QString> coverSuffix(const QByteArray &bytes) {
    if (bytes.isEmpty() || bytes.size() > CoverImage::maxFileSize)
        return std::nullopt;
    const std::optional<CoverImage::Info> info = CoverImage::inspect(bytes);
    if (!info)
        return std::nullopt;
    return info->suffix;
}

// A downloaded image that is an acceptable cover, saved as a new file of the temporary folder
// ("Tavro-CD-Cover-<UUID>.<suffix>"); none when it is not acceptable or cannot be saved. Never
// replaces anything, never follows a link. Blocking.
std::optional<QString> saveCover(const QByteArray &bytes) {
    const std::optional<QString> suffix = coverSuffix(bytes);
    if (!suffix)
        return std::nullopt;
    const QString path = SafeFile::canonicalPath(AppPaths::temporaryFolder()) + QStringLiteral("/Tavro-CD-Cover-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + *suffix;
    try {
        FileDescriptor file = SafeFile::createExclusive(path, 0600);
        try {
            SafeFile::writeAll(file.get(), bytes);
        } catch (...) {
            QFile::remove(path);
            throw;
        }
        return path;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void removeFile(const QString &path) { QFile::remove(path); }

} // namespace

std::optional<QString> RipLibrary::validArtwork(const QString &file) {
    const std::optional<QByteArray> bytes = CoverImage::readFile(file);
    if (!bytes)
        return std::nullopt;
    return coverSuffix(*bytes);
}

Task<void> RipLibrary::downloadArtwork(AudioCDMetadata edition, QUuid releaseID, CancellationToken token) {
    const QList<QUrl> addresses = edition.covers();
    for (const QUrl &address : addresses) {
        HttpRequest request(address);
        // Anything longer could not be an acceptable cover.
        request.maxBodySize = CoverImage::maxFileSize;
        request.totalTimeout = coverDownloadLimit_;

        std::optional<HttpResponse> response;
        try {
            std::shared_ptr<HttpClient> client = HttpClient::shared();
            Task<HttpResponse> sending = client->send(request, token);
            response = co_await sending;
        } catch (...) {
        }
        if (token.isCancelled())
            co_return;
        if (!response || response->status != 200)
            continue;

        auto save = [body = response->body] { return saveCover(body); };
        Task<std::optional<QString>> saving = onWorker(save);
        const std::optional<QString> saved = co_await saving;
        if (!saved) {
            if (token.isCancelled())
                co_return;
            continue; // not an acceptable image, or it could not be saved
        }
        if (editionID_ == releaseID && !token.isCancelled()) {
            setTemporaryArtwork(saved);
            setArtwork(saved);
        } else {
            // The details moved on to another edition (or the cover was replaced) meanwhile.
            removeFile(*saved);
        }
        break;
    }
    if (token.isCancelled())
        co_return;
    setLoadingArtwork(false);
    setArtworkTask(std::nullopt);
    considerAutoRip();
}

void RipLibrary::chooseArtwork() {
    OpenPanel panel;
    panel.title = QStringLiteral("Choose Cover Artwork");
    panel.mimeTypes = {QStringLiteral("image/jpeg"), QStringLiteral("image/png")};
    QPointer<RipLibrary> library(this);
    openPanelPresenter_(panel, [library](std::optional<QString> chosen) {
        if (library && chosen)
            library->artworkChosen(*chosen);
    });
}

void RipLibrary::artworkChosen(QString file) {
    if (busy_)
        return;
    const quint64 generation = ++artworkGeneration_;
    auto body = [this, file, generation](CancellationToken) { return checkChosenArtwork(file, generation); };
    TaskHandle<>::start(body);
}

// The check of a chosen file runs off the GUI thread; its answer counts only when nothing changed
// the cover meanwhile and no rip or eject began.
Task<void> RipLibrary::checkChosenArtwork(QString file, quint64 generation) {
    auto check = [file] { return validArtwork(file); };
    Task<std::optional<QString>> checking = onWorker(check);
    const std::optional<QString> suffix = co_await checking;
    if (artworkGeneration_ != generation || busy_)
        co_return;
    if (suffix)
        replaceArtwork(file);
    else
        setIssue(unacceptableCover);
}

void RipLibrary::replaceArtwork(std::optional<QString> file) {
    ++artworkGeneration_;
    if (artworkTask_)
        artworkTask_->cancel();
    setArtworkTask(std::nullopt);
    setLoadingArtwork(false);
    // The downloaded file stays when it is the very file now chosen as the cover; it is the user's then.
    if (temporaryArtwork_ && temporaryArtwork_ != file)
        removeFile(*temporaryArtwork_);
    setTemporaryArtwork(std::nullopt);
    setArtwork(std::move(file));
}

} // namespace tavro
