// A D-Bus session bus of the test's own, for the processes it starts after it: the address
// goes into this process's environment while the object lives. It activates no services.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace talvoro::testing {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();

    [[nodiscard]] bool isRunning() const { return !m_address.isEmpty(); }
    [[nodiscard]] QString address() const { return QString::fromUtf8(m_address); }
    // Waits until `name` is owned on the bus.
    bool waitForName(const QString& name, int timeoutMs = 20000);
    // Calls `method` (INTERFACE.NAME) of `object` at `destination` with gdbus; true when it
    // answered without an error.
    bool call(const QString& destination, const QString& object, const QString& method,
              const QStringList& arguments = {});

private:
    QTemporaryDir m_directory;
    QProcess m_daemon;
    QByteArray m_address;
    QByteArray m_previous;
};

}  // namespace talvoro::testing
