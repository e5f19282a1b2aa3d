#pragma once
// The code seal of an application folder: what stands in for a platform code signature.
//
// _CodeSignature/CodeResources is a JSON manifest of every entry of the folder except
// _CodeSignature itself: each directory, each regular file with its SHA-256 and executable bit, and
// each symbolic link with its target. _CodeSignature/CodeSignature is a CMS detached signature (DER)
// of the manifest's bytes. A seal holds when the manifest describes the folder exactly (nothing
// missing, nothing extra, no other kind of file) and the signature verifies over it.
//
// The maker's requirement adds: the signer's certificate chains to one of the trusted roots, allows
// code signing (extended key usage), and its subject has exactly one organisational unit, equal to
// the team identifier.
#include <QByteArray>
#include <QString>

#include <optional>

namespace tavro::CodeSeal {

struct Requirement {
    QByteArray trustedRootsPem;
    QString teamID;
};

// Empty when the seal of the folder at app holds (and meets the requirement when one is given);
// otherwise a short English reason, for logs and tests. Reads, never writes.
QString problem(const QString &app, const std::optional<Requirement> &requirement);

// Seals the folder: replaces _CodeSignature with a new manifest and its signature made with the
// PEM private key and certificate; chainPem adds intermediate certificates to the signature.
// Throws std::runtime_error or PosixError on failure.
void seal(const QString &app, const QByteArray &keyPem, const QByteArray &certificatePem,
          const QByteArray &chainPem = {});

} // namespace tavro::CodeSeal
