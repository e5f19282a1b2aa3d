// The application folder that scripts/make-app-folder.sh builds carries the desktop menu's entry
// and the icon it names.
#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace tavro;

TEST(AppFolder, CarriesADesktopEntryAndItsIcon) {
    const QString build = qEnvironmentVariable("TAVRO_BUILD_DIR");
    if (build.isEmpty())
        GTEST_SKIP() << "TAVRO_BUILD_DIR is not set";
    test::TempDir dir;
    // A folder name with what the entry's quoting must carry.
    const QString out = dir.file(QStringLiteral("My \"Apps\" 100%"));
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral(TAVRO_SOURCE_DIR "/scripts/make-app-folder.sh"), build, out});
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QString app = out + QStringLiteral("/Tavro CD Ripper.app");
    const QString entry = app + QStringLiteral("/tavro-cd-ripper.desktop");

    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    auto value = [&](const QString &key) {
        for (const QString &line : lines)
            if (line.startsWith(key + QLatin1Char('=')))
                return line.mid(key.size() + 1);
        return QString();
    };
    EXPECT_EQ(value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(value(QStringLiteral("Name")), QStringLiteral("Tavro CD Ripper"));
    EXPECT_EQ(value(QStringLiteral("Exec")),
              QStringLiteral("\"%1/My \\\\\"Apps\\\\\" 100%%/Tavro CD Ripper.app/AppRun\"").arg(dir.path()));
    EXPECT_EQ(value(QStringLiteral("Icon")), app + QStringLiteral("/tavro-cd-ripper.svg"));
    EXPECT_TRUE(QFileInfo(value(QStringLiteral("Icon"))).isFile());
    QFile icon(value(QStringLiteral("Icon")));
    ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
    EXPECT_TRUE(icon.readAll().contains("<svg"));

    // The freedesktop tool judges the entry where it is installed.
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        return;
    QProcess check;
    check.start(validate, {entry});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
}
