#pragma once
// A message bus of the test's own (a dbus-daemon child process), with no services to start on
// demand; it stands in for the session or the system bus.
//
//   if (!test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
//   test::TempDir dir;
//   test::PrivateBus bus(dir);
//   QDBusConnection client = bus.connect(QStringLiteral("my-client"));
#include "support/TempDir.h"

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <vector>

namespace tavro::test {

class PrivateBus {
public:
    // True when dbus-daemon is installed.
    static bool available();

    explicit PrivateBus(const TempDir &dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool running() const { return !address_.isEmpty(); }
    QString address() const { return address_; }
    // A connection of its own under `name`, disconnected when the bus ends.
    QDBusConnection connect(const QString &name);

private:
    QProcess daemon_;
    QString address_;
    std::vector<QString> names_;
};

} // namespace tavro::test
