/*
 * Runs a dbus-daemon on a configuration written into the test's folder and opens named QtDBus
 * connections to the address it prints. The constructor blocks until that address is read; if a
 * step fails, address_ stays empty and running() is false.
 */
#include "support/PrivateBus.h"

#include <QFile>
#include <QStandardPaths>

namespace tavro::test {

bool PrivateBus::available() { return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(); }

PrivateBus::PrivateBus(const TempDir &dir) {
    const QString config = dir.file(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                              "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(dir.path())
                   .toUtf8());
    file.close();
    // Without forking, the daemon stays the child that kill() reaches. It prints its address on
    // descriptor 1, which QProcess reads.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000))
        return;
    // Waits for a whole line, and gives up when the daemon ends or stays silent for ten seconds.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    // Connections are closed while the daemon still runs.
    for (const QString &name : names_)
        QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect(const QString &name) {
    // QtDBus keeps connections by name for the whole process, so each name should be unique.
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

} // namespace tavro::test
