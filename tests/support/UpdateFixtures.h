#pragma once
// Fixtures for self-update tests: a throw-away code-signing root and certificate, application
// folders in the self-updater's layout, their seal, and zip archives (also malformed ones).
#include "common/AppPaths.h"
#include "common/Services.h"
#include "self-updater/TavroSelfUpdater.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace tavro::test {

struct SigningIdentity {
    QByteArray rootPem;        // the self-signed root to trust
    QByteArray certificatePem; // the signing certificate, issued by the root
    QByteArray keyPem;         // its private key

    // A new root and a certificate for team (its subject's organisational unit). Without
    // codeSigningUsage the certificate allows e-mail protection instead of code signing.
    static SigningIdentity make(const QString &team = QStringLiteral("TAVRO00000"), bool codeSigningUsage = true);
};

struct BundleSpec {
    QString identifier = QStringLiteral("example.tavro.cd-ripper");
    QString version = QStringLiteral("1.4.0");
    std::optional<QString> minimumSystem;
    // When set, the bundle's program appends "<version> <arguments>" to this file when run.
    QString launchMarker;
};

// Creates <path> (a folder ending in ".app") with Info.plist, bin/tavro-cd-ripper (a shell script),
// bin/tavro-cddafs and AppRun, a relative link to the program. Returns path.
QString makeBundle(const QString &path, const BundleSpec &spec = {});
// False when programs cannot be run from the folder (a file system mounted noexec).
bool canExecuteIn(const QString &folder);

// Seals the folder with the identity.
void sealBundle(const QString &path, const SigningIdentity &identity);

struct ZipEntry {
    enum Kind { file, directory, symlink };
    QString name;
    QByteArray content;
    Kind kind = file;
    int mode = 0644;
    QString target; // for links
};

// Writes a zip archive holding exactly these entries, in this order.
void writeZip(const QString &zipPath, const QList<ZipEntry> &entries);
// Writes a zip archive of the folder's tree, entry names starting with the folder's own name
// (so zipping X.app gives X.app/, X.app/Info.plist, ...), links kept as links.
void zipFolder(const QString &folder, const QString &zipPath);

// The code of the self-updater error of type Error that action throws, or none when it succeeds.
template <typename Error, typename Action>
std::optional<typename Error::Code> errorCodeOf(Action &&action) {
    try {
        action();
    } catch (const Error &error) {
        return error.code();
    }
    return std::nullopt;
}

// Base of the self-update fixtures: a temporary folder, and the outside addresses, the temporary
// folder setting and the self-updater's environment put back as they were after each test.
class SelfUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { saved = Services::current(); }
    void TearDown() override {
        Services::setCurrent(saved);
        AppPaths::setTemporaryFolder({});
        TavroSelfUpdater::Environment::setCurrent(TavroSelfUpdater::Environment::system());
    }
    QString temporary() const { return dir.file(QStringLiteral("tmp")); }

    Services saved;
    TempDir dir;
};

} // namespace tavro::test
