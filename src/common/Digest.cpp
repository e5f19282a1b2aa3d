/*
 * Hashes bytes through one OpenSSL EVP context held by each object. The constructor allocates and
 * initialises the context, update() feeds it bytes in order, and finish() closes it, so nothing
 * can be added after finish(). The static helpers run that sequence on a local object.
 */
#include "common/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavro {

struct Digest::Context {
    EVP_MD_CTX *ctx = nullptr;
    // Freeing null is allowed, which covers a constructor that threw because allocation failed.
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("digest initialisation failed");
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
Digest::~Digest() = default;
Digest::Digest(Digest &&) noexcept = default;
Digest &Digest::operator=(Digest &&) noexcept = default;

void Digest::update(const char *data, qsizetype size) {
    // An empty buffer is skipped and leaves the digest unchanged.
    if (size > 0 && EVP_DigestUpdate(context_->ctx, data, static_cast<size_t>(size)) != 1)
        throw std::runtime_error("digest update failed");
}

QByteArray Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out, &length) != 1)
        throw std::runtime_error("digest finish failed");
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(length));
}

QByteArray Digest::sha256(const QByteArray &bytes) {
    Digest d(Algorithm::sha256);
    d.update(bytes);
    return d.finish();
}

QByteArray Digest::sha1(const QByteArray &bytes) {
    Digest d(Algorithm::sha1);
    d.update(bytes);
    return d.finish();
}

QString Digest::hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

} // namespace tavro
