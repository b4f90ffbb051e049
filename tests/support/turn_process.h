// A coturn relay for the life of the object, taking credentials made with a shared secret
// (its use-auth-secret), as talvoro-server makes them.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace talvoro::testing {

// Writes `secret` as the first line of a file in `dir` that only its owner may read, as
// talvoro-server takes it; returns its path.
QString writeSecretFile(const QTemporaryDir& dir, const QString& secret);

class TurnProcess {
public:
    // Listens on UDP and TCP on a free port of each `listening` address and relays from
    // `relay`; logs every request.
    TurnProcess(const QString& secret, const QStringList& listening = {"127.0.0.1"},
                const QString& relay = "127.0.0.1");
    ~TurnProcess();

    // Whether it took TCP connections within a few seconds of starting.
    [[nodiscard]] bool listening() const { return m_listening; }
    [[nodiscard]] quint16 port() const { return m_port; }
    // Its log so far.
    [[nodiscard]] QString log() const;
    // Stops it and starts it again on the same port: every allocation is lost. True when
    // it takes TCP connections again.
    bool restart();

private:
    void start();
    void stop();

    QStringList m_arguments;
    QString m_probeAddress;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_listening = false;
};

}  // namespace talvoro::testing
