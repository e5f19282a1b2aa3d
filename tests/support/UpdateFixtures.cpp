/*
 * Builds real inputs for self-update tests: certificate chains with OpenSSL, application folders
 * on disk, and zip archives with libarchive. An identity's key and certificate seal a bundle,
 * which can then be zipped. zipFolder turns a folder into a list of entries and hands it to
 * writeZip, which also takes lists made by hand. Steps checked with require throw when they fail.
 */
#include "support/UpdateFixtures.h"

#include "self-updater/CodeSeal.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace tavro::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void require(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(what);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    // The context is where values such as "hash" and "keyid" find the certificates they are
    // computed from, so the subject's public key must be set before this.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext, "extension");
    // X509_add_ext stores a copy, so the extension still belongs to this function and is freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY *key, const QList<std::pair<const char *, QString>> &subject, X509 *issuer,
                     long serial) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity runs from an hour before now to seven days after, so the certificate can be used as
    // soon as it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    for (const auto &[field, value] : subject) {
        const QByteArray utf8 = value.toUtf8();
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.constData()),
                                   -1, -1, 0);
    }
    // Without an issuer the certificate names itself as issuer. The subject must be filled in by
    // then, or the issuer name would be empty.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

QByteArray pem(X509 *cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    // The pointer leads into the BIO's own memory; QByteArray copies the bytes before the BIO is
    // freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

QByteArray pem(EVP_PKEY *key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

// Creates missing parent folders and replaces an existing file's content. The mode is set with
// chmod afterwards, because the mode of a newly created file depends on the umask.
void writeFile(const QString &path, const QByteArray &bytes, int mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(), "write");
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

// Frees the archive on the way out even when require throws in the middle of writing.
struct ArchiveWriter {
    archive *a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

void addEntry(archive *a, const ZipEntry &e) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.toUtf8().constData());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
    case ZipEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, e.content.size());
        break;
    case ZipEntry::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
    case ZipEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink_utf8(entry, e.target.toUtf8().constData());
        break;
    }
    archive_entry_set_perm(entry, mode_t(e.mode));
    require(archive_write_header(a, entry) == ARCHIVE_OK, archive_error_string(a) ? archive_error_string(a) : "header");
    // Content given for a directory or link entry is ignored.
    if (e.kind == ZipEntry::file && !e.content.isEmpty())
        require(archive_write_data(a, e.content.constData(), size_t(e.content.size())) == e.content.size(), "data");
    archive_entry_free(entry);
}

} // namespace

// Makes a self-signed root, then a leaf signed with the root's key. Each certificate is signed
// after its last extension, since the signature covers the extensions and a later change would
// break it. The root's private key is dropped on return, so no further certificate can be issued
// under the same root.
SigningIdentity SigningIdentity::make(const QString &team, bool codeSigningUsage) {
    Key rootKey(EVP_EC_gen("P-256"));
    Key leafKey(EVP_EC_gen("P-256"));
    require(rootKey && leafKey, "key");
    Cert root = makeCertificate(rootKey.get(), {{"O", QStringLiteral("Test Root")}, {"CN", QStringLiteral("Test Code Signing Root")}},
                                nullptr, 1);
    addExtension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" below copies this identifier, so the root must have it before the leaf's
    // extensions are added.
    addExtension(root.get(), root.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(root.get(), rootKey.get(), EVP_sha256()) > 0, "sign root");

    Cert leaf = makeCertificate(leafKey.get(),
                                {{"O", QStringLiteral("Test Maker")}, {"OU", team}, {"CN", QStringLiteral("Test Developer")}},
                                root.get(), 2);
    addExtension(leaf.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf.get(), root.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(leaf.get(), root.get(), NID_ext_key_usage, codeSigningUsage ? "codeSigning" : "emailProtection");
    addExtension(leaf.get(), root.get(), NID_authority_key_identifier, "keyid");
    require(X509_sign(leaf.get(), rootKey.get(), EVP_sha256()) > 0, "sign leaf");
    return SigningIdentity{pem(root.get()), pem(leaf.get()), pem(leafKey.get())};
}

QString makeBundle(const QString &path, const BundleSpec &spec) {
    QString plist = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>%1</string>\n"
        "\t<key>CFBundleShortVersionString</key>\n\t<string>%2</string>\n")
                        .arg(spec.identifier, spec.version);
    if (spec.minimumSystem)
        plist += QStringLiteral("\t<key>LSMinimumSystemVersion</key>\n\t<string>%1</string>\n").arg(*spec.minimumSystem);
    plist += QStringLiteral("</dict>\n</plist>\n");
    writeFile(path + QStringLiteral("/Info.plist"), plist.toUtf8(), 0644);
    QByteArray program = "#!/bin/sh\n";
    // With version 1.4.0 and the arguments "a b", a run appends the line "1.4.0 a b"; earlier
    // lines stay, so runs can be counted.
    if (!spec.launchMarker.isEmpty())
        program += "echo \"" + spec.version.toUtf8() + " $*\" >> '" + QFile::encodeName(spec.launchMarker) + "'\n";
    writeFile(path + QStringLiteral("/bin/tavro-cd-ripper"), program, 0755);
    writeFile(path + QStringLiteral("/bin/tavro-cddafs"), "#!/bin/sh\nexit 0\n", 0755);
    // The target is resolved from the link's own folder, so the link still works when the bundle
    // is moved or unpacked elsewhere.
    QFile::link(QStringLiteral("bin/tavro-cd-ripper"), path + QStringLiteral("/AppRun"));
    return path;
}

// A folder whose file system cannot be queried counts as executable; false needs a positive noexec
// flag.
bool canExecuteIn(const QString &folder) {
    struct statvfs st {};
    return ::statvfs(QFile::encodeName(folder).constData(), &st) != 0 || !(st.f_flag & ST_NOEXEC);
}

void sealBundle(const QString &path, const SigningIdentity &identity) {
    CodeSeal::seal(path, identity.keyPem, identity.certificatePem);
}

void writeZip(const QString &zipPath, const QList<ZipEntry> &entries) {
    ArchiveWriter writer;
    archive_write_set_format_zip(writer.a);
    require(archive_write_open_filename(writer.a, QFile::encodeName(zipPath).constData()) == ARCHIVE_OK, "open zip");
    for (const ZipEntry &entry : entries)
        addEntry(writer.a, entry);
    // Closing writes the zip's central directory, so a failure here means an incomplete archive.
    // The destructor's free would not report it.
    require(archive_write_close(writer.a) == ARCHIVE_OK, "close zip");
}

void zipFolder(const QString &folder, const QString &zipPath) {
    const QString base = QFileInfo(folder).absolutePath();
    QList<ZipEntry> entries{{QFileInfo(folder).fileName() + QLatin1Char('/'), {}, ZipEntry::directory, 0755, {}}};
    // The System filter brings in broken links as well. Links to folders are listed but not
    // entered, as FollowSymlinks is not set.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext())
        paths.append(it.next());
    // The order in which a file system lists names is not fixed; sorting makes it so. A folder
    // also comes before its contents, because its path is a prefix of theirs.
    paths.sort();
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString name = QDir(base).relativeFilePath(path);
        // lstat describes a link itself, where stat would describe what it points to and the link
        // would be stored as a copy.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        if (S_ISLNK(st.st_mode)) {
            entries.append({name, {}, ZipEntry::symlink, 0777, QString()});
            QByteArray target(4096, Qt::Uninitialized);
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
            // readlink returns the length and adds no terminator, so the buffer is cut to it; on
            // failure the target is empty.
            target.truncate(n < 0 ? 0 : n);
            entries.last().target = QFile::decodeName(target);
        } else if (S_ISDIR(st.st_mode)) {
            // The mask keeps the permission bits and drops the file type: 040755 becomes 0755.
            entries.append({name + QLatin1Char('/'), {}, ZipEntry::directory, int(st.st_mode & 07777), {}});
        } else {
            QFile file(path);
            require(file.open(QIODevice::ReadOnly), "read");
            entries.append({name, file.readAll(), ZipEntry::file, int(st.st_mode & 07777), {}});
        }
    }
    writeZip(zipPath, entries);
}

} // namespace tavro::test
