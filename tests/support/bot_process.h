// A talvoro-bot process: its JSON events as they come, its log, and its stdin.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <functional>
#include <vector>

#include "common/json.h"

namespace talvoro::testing {

class BotProcess {
public:
    // Starts a bot on loopback only, with no ICE server.
    BotProcess(const QString& serverAddress, const QString& name, QStringList arguments = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    ~BotProcess();

    // Waits for the first event matching `wanted` (already received ones count).
    Json waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs = 10000);
    Json waitForEvent(const std::string& event, int timeoutMs = 10000);
    // Waits until this bot has a remote stream from `count` peers.
    bool waitForRemoteStreams(int count, int timeoutMs = 10000);
    [[nodiscard]] std::vector<Json> events(const std::string& event);

    void command(const QString& line);
    // Sends "leave" and waits for a clean exit; true when it exited with 0.
    bool leave(int timeoutMs = 10000);

    [[nodiscard]] std::string id() const { return m_id; }
    // What the bot wrote to stderr so far (its service's log lines).
    QString log();
    QProcess process;

private:
    void readEvents();
    std::vector<Json> m_events;
    QByteArray m_partial;
    QString m_log;
    std::string m_id;
};

}  // namespace talvoro::testing
