#pragma once
// SHA-256 and SHA-1 through OpenSSL EVP (hardware-accelerated). Hex output is lowercase.
#include <QByteArray>
#include <QString>

#include <memory>

namespace tavro {

class Digest {
public:
    enum class Algorithm { sha256, sha1 };
    explicit Digest(Algorithm algorithm = Algorithm::sha256);
    ~Digest();
    Digest(Digest &&) noexcept;
    Digest &operator=(Digest &&) noexcept;

    void update(const char *data, qsizetype size);
    void update(const QByteArray &bytes) { update(bytes.constData(), bytes.size()); }
    // The raw digest (32 or 20 bytes). The object can no longer be updated afterwards.
    QByteArray finish();

    static QByteArray sha256(const QByteArray &bytes);
    static QByteArray sha1(const QByteArray &bytes);
    static QString sha256Hex(const QByteArray &bytes) { return hex(sha256(bytes)); }
    // Lowercase hexadecimal, two digits per byte, no separator.
    static QString hex(const QByteArray &bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace tavro
