// A talvoro-bot process: its JSON events as they come, its log, and its stdin.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "event_log.h"

namespace talvoro::testing {

// The environment without a display: a bot that shares then sends its moving test pattern.
QProcessEnvironment headlessEnvironment();

class BotProcess : public EventLog {
public:
    // Starts a bot on loopback only, with no ICE server. With a `launcher` (a command line
    // that runs the bot's), the bot uses whatever network the launcher gives it.
    BotProcess(const QString& serverAddress, const QString& name, QStringList arguments = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
               const QStringList& launcher = {});
    ~BotProcess();

    void command(const QString& line);
    // A command line as bytes, for those that are no UTF-8.
    void writeLine(const QByteArray& line);
    // Sends "leave" and waits for a clean exit; true when it exited with 0.
    bool leave(int timeoutMs = 10000);

    // What the bot wrote to stderr so far (its service's log lines).
    QString log();
    QProcess process;

private:
    QString m_name;
    QString m_log;
};

}  // namespace talvoro::testing
