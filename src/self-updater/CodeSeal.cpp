/*
 * Writes and checks a signed manifest of an application folder. Both directions share one model, a
 * Listing that maps relative paths to entries: seal walks the folder into a Listing, turns it into
 * JSON, signs those bytes and writes both files, while problem reads them back, verifies the
 * signature, parses the JSON and compares the result with a fresh walk. The helpers throw when
 * something does not fit; problem turns that into text, whereas seal lets it reach the caller.
 */
#include "self-updater/CodeSeal.h"

#include "common/Digest.h"
#include "common/Errors.h"
#include "common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tavro::CodeSeal {

namespace {

// These names and the format text are part of every seal already written, so changing one makes
// problem turn down folders sealed before the change.
const QString sealFolder = QStringLiteral("_CodeSignature");
const QString manifestName = QStringLiteral("CodeResources");
const QString signatureName = QStringLiteral("CodeSignature");
const QString formatName = QStringLiteral("tavro-seal/1");
constexpr qint64 manifestLimit = 64LL * 1024 * 1024;
constexpr qint64 signatureLimit = 1024 * 1024;
// The application folder itself is depth 0, so folders down to 64 levels below it are walked and
// one at level 65 fails.
constexpr int depthLimit = 64;
constexpr std::size_t entryLimit = 500000;

// Carries a reason that problem returns as it stands. The text is UTF-8 in both directions, so
// file names in it survive.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &reason) { throw Failure(reason.toStdString()); }

// Fields that do not apply to a kind keep their defaults, in walk as well as in parseManifest. The
// comparison covers all four fields, so a stray value in one of them would make an untouched entry
// look changed.
struct Entry {
    enum Kind { directory, file, link } kind = file;
    QString sha256;
    bool executable = false;
    QString target;
    bool operator==(const Entry &) const = default;
};
using Listing = std::map<QString, Entry>;

// Converts the name to text and back and demands the same bytes. Without that, two different names
// on disk could become the same text and the manifest could not tell them apart.
QString decodedName(const QByteArray &raw, const QString &where) {
    const QString name = QFile::decodeName(raw);
    if (QFile::encodeName(name) != raw)
        fail(QStringLiteral("a file name in %1 is not valid text").arg(where.isEmpty() ? QStringLiteral(".") : where));
    return name;
}

// Only the owner's execute bit is recorded: modes 0755 and 0700 both give true, 0644 gives false,
// and changes to other mode bits do not show up in a seal.
QString hashFile(int dirFd, const QByteArray &name, bool *executable) {
    // The name may have been given to something else since walk looked at it: O_NOFOLLOW refuses a
    // link, and O_NONBLOCK keeps the open from hanging on a FIFO. The fstat below then judges the
    // object that was really opened.
    FileDescriptor fd(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid())
        throw PosixError(errno);
    struct stat st {};
    PosixError::check(::fstat(fd.get(), &st));
    if (!S_ISREG(st.st_mode))
        fail(QStringLiteral("a file changed while it was read"));
    *executable = (st.st_mode & S_IXUSR) != 0;
    Digest digest;
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const qint64 n = SafeFile::readFully(fd.get(), buffer.data(), qint64(buffer.size()));
        if (n <= 0)
            break;
        digest.update(buffer.data(), n);
    }
    return Digest::hex(digest.finish());
}

// Adds everything below dirFd to out, with paths relative to the application folder and joined by
// '/'. The caller keeps ownership of dirFd.
void walk(int dirFd, const QString &prefix, int depth, Listing &out) {
    if (depth > depthLimit)
        fail(QStringLiteral("the folder is nested too deeply"));
    // closedir also closes the descriptor the stream was made from. The stream therefore gets a
    // duplicate, and dirFd stays usable for the calls relative to it.
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        throw PosixError(errno);
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        // close may overwrite errno, so the value from fdopendir is kept first.
        const int error = errno;
        ::close(listFd);
        throw PosixError(error);
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, ::closedir);
    std::vector<QByteArray> names;
    while (dirent *d = ::readdir(dir)) {
        const QByteArray name(d->d_name);
        if (name == "." || name == "..")
            continue;
        names.push_back(name);
    }
    for (const QByteArray &raw : names) {
        const QString name = decodedName(raw, prefix);
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        // Only the seal folder at the top is left out, since the manifest cannot contain its own
        // hash. A folder of the same name deeper down is listed like any other.
        if (prefix.isEmpty() && name == sealFolder)
            continue;
        // Checked before the insertion, so exactly 500,000 entries are accepted and the next one
        // fails.
        if (out.size() >= entryLimit)
            fail(QStringLiteral("the folder holds too many entries"));
        struct stat st {};
        // Links are looked at themselves and not followed, so the walk stays inside the folder and
        // cannot run in circles.
        PosixError::check(::fstatat(dirFd, raw.constData(), &st, AT_SYMLINK_NOFOLLOW));
        Entry entry;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::directory;
            // The folder gets its own entry before its contents do, which is how an empty folder
            // is covered by the seal.
            out.emplace(path, entry);
            FileDescriptor sub(::openat(dirFd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.isValid())
                throw PosixError(errno);
            walk(sub.get(), path, depth + 1, out);
        } else if (S_ISREG(st.st_mode)) {
            entry.kind = Entry::file;
            entry.sha256 = hashFile(dirFd, raw, &entry.executable);
            out.emplace(path, entry);
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Entry::link;
            QByteArray target(4096, Qt::Uninitialized);
            const ssize_t n = ::readlinkat(dirFd, raw.constData(), target.data(), size_t(target.size()));
            if (n < 0)
                throw PosixError(errno);
            // readlinkat cuts a long target off without an error, so a completely filled buffer
            // may hold only part of it. Targets of up to 4095 bytes pass; 4096 counts as too long.
            if (n >= target.size())
                fail(QStringLiteral("the link %1 is too long").arg(path));
            target.truncate(n);
            entry.target = decodedName(target, path);
            out.emplace(path, entry);
        } else {
            fail(QStringLiteral("%1 is neither a file, a folder nor a link").arg(path));
        }
    }
}

Listing listFolder(const QString &app) {
    // Only the root is opened by path. Everything below is reached relative to an open descriptor,
    // so renaming a parent folder during the walk does not lead it elsewhere.
    FileDescriptor root(::open(QFile::encodeName(app).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.isValid())
        throw PosixError(errno);
    Listing listing;
    walk(root.get(), QString(), 0, listing);
    return listing;
}

// The map iterates in key order, so the directories come out sorted whatever order readdir gave.
// The signature covers the exact bytes returned here, indentation included, so they must be stored
// unaltered.
QByteArray manifestOf(const Listing &listing) {
    QJsonArray directories;
    QJsonObject files, links;
    for (const auto &[path, entry] : listing) {
        switch (entry.kind) {
        case Entry::directory: directories.append(path); break;
        case Entry::file:
            files.insert(path, QJsonObject{{QStringLiteral("sha256"), entry.sha256},
                                           {QStringLiteral("executable"), entry.executable}});
            break;
        case Entry::link: links.insert(path, entry.target); break;
        }
    }
    QJsonObject root{{QStringLiteral("format"), formatName},
                     {QStringLiteral("directories"), directories},
                     {QStringLiteral("files"), files},
                     {QStringLiteral("links"), links}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Rebuilds the Listing that manifestOf was given. Paths and targets are not checked for form,
// because problem only compares them with what walk found and does not open them. Additional keys
// in the root object are ignored.
Listing parseManifest(const QByteArray &bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(QStringLiteral("the manifest is not a JSON object"));
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toString() != formatName || !root.value(QStringLiteral("directories")).isArray() ||
        !root.value(QStringLiteral("files")).isObject() || !root.value(QStringLiteral("links")).isObject())
        fail(QStringLiteral("the manifest has an unknown form"));
    Listing listing;
    // All three kinds share one map, so this also catches a path listed both as a folder and as a
    // file, which the separate JSON sections would allow.
    auto add = [&](const QString &path, const Entry &entry) {
        if (!listing.emplace(path, entry).second)
            fail(QStringLiteral("the manifest names %1 twice").arg(path));
    };
    for (const QJsonValue &value : root.value(QStringLiteral("directories")).toArray()) {
        if (!value.isString())
            fail(QStringLiteral("the manifest has an unknown form"));
        add(value.toString(), Entry{Entry::directory, {}, false, {}});
    }
    const QJsonObject files = root.value(QStringLiteral("files")).toObject();
    for (auto it = files.begin(); it != files.end(); ++it) {
        // A value that is not an object becomes an empty one here, and the missing fields then
        // fail the next test.
        const QJsonObject file = it.value().toObject();
        if (!file.value(QStringLiteral("sha256")).isString() || !file.value(QStringLiteral("executable")).isBool())
            fail(QStringLiteral("the manifest has an unknown form"));
        add(it.key(), Entry{Entry::file, file.value(QStringLiteral("sha256")).toString(),
                            file.value(QStringLiteral("executable")).toBool(), {}});
    }
    const QJsonObject links = root.value(QStringLiteral("links")).toObject();
    for (auto it = links.begin(); it != links.end(); ++it) {
        if (!it.value().isString())
            fail(QStringLiteral("the manifest has an unknown form"));
        add(it.key(), Entry{Entry::link, {}, false, it.value().toString()});
    }
    return listing;
}

// ---- OpenSSL ----

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
// Frees the stack together with the certificates in it, for a stack that owns them.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
// Frees the stack alone: the certificates from CMS_get0_signers still belong to the CMS structure.
struct SignerStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads from the array's own memory without copying it, so the array must outlive the BIO
// and stay unmodified. Passing a temporary would leave it reading freed memory.
BioPtr memoryBio(const QByteArray &bytes) { return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size()))); }

// Takes the oldest queued error and drops the rest. That is why verifySignatureBytes and seal
// empty the queue first; otherwise the text could describe an earlier, unrelated failure.
QString opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Reads certificates until PEM_read_bio_X509 yields no more. Empty input gives an empty list, and
// the callers decide whether that is an error.
std::vector<std::unique_ptr<X509, X509Free>> readCertificates(const QByteArray &pem) {
    std::vector<std::unique_ptr<X509, X509Free>> certificates;
    if (pem.isEmpty())
        return certificates;
    BioPtr bio = memoryBio(pem);
    while (X509 *certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error(); // the end of the PEM text reads as an error
    return certificates;
}

void checkSigner(X509 *leaf, const QString &teamID) {
    // Both tests are needed: for a certificate without the extended key usage extension OpenSSL
    // reports every usage bit as set, so the second test alone would let it pass.
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        fail(QStringLiteral("the signing certificate is not for code signing"));
    X509_NAME *subject = X509_get_subject_name(leaf);
    const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search starts after the first hit, so a result of 0 or more means another
    // organisational unit. With two of them it would be unclear which one names the team.
    if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0)
        fail(QStringLiteral("the signing certificate does not name exactly one team"));
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
    unsigned char *utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        fail(QStringLiteral("the signing certificate's team cannot be read"));
    const QString team = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    if (team != teamID)
        fail(QStringLiteral("the update is signed by another team"));
}

// Throws Failure unless the signature fits the manifest bytes. Without a requirement that is all
// it establishes: who signed is not judged.
void verifySignatureBytes(const QByteArray &manifest, const QByteArray &signature,
                          const std::optional<Requirement> &requirement) {
    ERR_clear_error();
    BioPtr signatureBio = memoryBio(signature);
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    if (!cms)
        fail(QStringLiteral("the signature cannot be read: %1").arg(opensslError()));
    // The signature must not bring content of its own, so the manifest passed in is the only thing
    // it can be about.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        fail(QStringLiteral("the signature is not a detached signature"));
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        fail(QStringLiteral("the signature does not have exactly one signer"));

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    unsigned int flags = CMS_BINARY;
    if (requirement) {
        auto roots = readCertificates(requirement->trustedRootsPem);
        if (roots.empty())
            fail(QStringLiteral("no trusted signing root is set"));
        // The store takes its own reference to each root, so the list may go away at the end of
        // this block.
        for (auto &root : roots)
            X509_STORE_add_cert(store.get(), root.get());
        // The purpose is judged below (code signing), not as e-mail protection.
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    } else {
        flags |= CMS_NO_SIGNER_CERT_VERIFY;
    }
    BioPtr content = memoryBio(manifest);
    // No certificates are passed in, so the signer's must be embedded in the signature, as seal
    // does. CMS_BINARY has the manifest treated as raw bytes, matching the flag used for signing.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, flags) != 1)
        fail(QStringLiteral("the signature does not verify: %1").arg(opensslError()));
    if (!requirement)
        return;
    // The signers are known only after CMS_verify has succeeded, so this cannot move above it.
    std::unique_ptr<STACK_OF(X509), SignerStackFree> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        fail(QStringLiteral("the signature does not have exactly one signer"));
    checkSigner(sk_X509_value(signers.get(), 0), requirement->teamID);
}

void checkSealFolder(const QString &folder) {
    QDir dir(folder);
    struct stat st {};
    // lstat does not follow links, so a link to a complete seal folder elsewhere does not count as
    // a seal.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(QStringLiteral("the folder is not sealed"));
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Accepting both orders keeps the test independent of how the names are sorted. A missing file
    // or a third one changes the list's length and fails.
    if (names != QStringList{signatureName, manifestName} && names != QStringList{manifestName, signatureName})
        fail(QStringLiteral("the seal folder holds other files"));
}

} // namespace

// Goes from cheap to costly: the seal folder's shape, the bounded reads, the signature, and only
// then the parsing and the hashing of the whole folder. The manifest is not parsed before its
// signature has verified.
QString problem(const QString &app, const std::optional<Requirement> &requirement) {
    try {
        const QString folder = app + QLatin1Char('/') + sealFolder;
        checkSealFolder(folder);
        const QByteArray manifest = SafeFile::readBounded(folder + QLatin1Char('/') + manifestName, manifestLimit);
        const QByteArray signature = SafeFile::readBounded(folder + QLatin1Char('/') + signatureName, signatureLimit);
        verifySignatureBytes(manifest, signature, requirement);
        const Listing sealed = parseManifest(manifest);
        const Listing present = listFolder(app);
        if (sealed != present) {
            // The maps differ, and this looks for the first path to name. If sealed holds a and b
            // but the folder only an unchanged a, the loop finds nothing, so what differs must be
            // a sealed entry that is gone.
            for (const auto &[path, entry] : present) {
                auto it = sealed.find(path);
                if (it == sealed.end())
                    return QStringLiteral("%1 is not sealed").arg(path);
                if (!(it->second == entry))
                    return QStringLiteral("%1 was changed").arg(path);
            }
            return QStringLiteral("sealed entries are missing");
        }
        return {};
    } catch (const Failure &failure) {
        return QString::fromStdString(failure.what());
    } catch (const PosixError &error) {
        return QStringLiteral("the folder cannot be read: %1").arg(describe(error));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

// The key and certificates are read before the old seal is touched, so unreadable input leaves it
// in place. Only the first certificate in certificatePem signs, and it has to belong to the key.
void seal(const QString &app, const QByteArray &keyPem, const QByteArray &certificatePem, const QByteArray &chainPem) {
    ERR_clear_error();
    BioPtr keyBio = memoryBio(keyPem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    auto certificates = readCertificates(certificatePem);
    if (!key || certificates.empty())
        throw std::runtime_error("the signing key or certificate cannot be read");
    std::unique_ptr<STACK_OF(X509), CertStackFree> chain(sk_X509_new_null());
    // release hands each certificate to the stack, whose deleter frees it.
    for (auto &certificate : readCertificates(chainPem))
        sk_X509_push(chain.get(), certificate.release());

    const QString folder = app + QLatin1Char('/') + sealFolder;
    // A link is removed as a link. removeRecursively would go through it and empty the folder it
    // points to.
    if (QFileInfo(folder).isSymLink())
        QFile::remove(folder);
    else
        QDir(folder).removeRecursively();
    // From here until both files are written the folder has no complete seal; after a failure,
    // seal has to be run again.
    const QByteArray manifest = manifestOf(listFolder(app));

    BioPtr content = memoryBio(manifest);
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        CMS_sign(certificates.front().get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms)
        throw std::runtime_error("signing failed: " + opensslError().toStdString());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1)
        throw std::runtime_error("signing failed: " + opensslError().toStdString());
    char *data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    // Copies the bytes, since data points into memory that belongs to out.
    const QByteArray signature(data, length);

    PosixError::check(::mkdir(QFile::encodeName(folder).constData(), 0755));
    SafeFile::writeAtomically(folder + QLatin1Char('/') + manifestName, manifest);
    SafeFile::writeAtomically(folder + QLatin1Char('/') + signatureName, signature);
}

} // namespace tavro::CodeSeal
