#include "bot_process.h"

#include <QTest>

namespace talvoro::testing {

BotProcess::BotProcess(const QString& serverAddress, const QString& name, QStringList arguments,
                       const QProcessEnvironment& environment) {
    process.setProcessEnvironment(environment);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readEvents(); });
    process.start(TALVORO_BOT_PATH, QStringList{"--server", serverAddress, "--name", name, "--ice", "none",
                                                "--loopback-only"} +
                                        arguments);
    if (!process.waitForStarted(5000)) {
        qFatal("talvoro-bot did not start");
    }
}

BotProcess::~BotProcess() {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
}

void BotProcess::readEvents() {
    m_partial += process.readAllStandardOutput();
    qsizetype newline = 0;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(newline);
        m_partial.remove(0, newline + 1);
        Json event = Json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        if (event.is_discarded()) {
            qWarning("talvoro-bot printed a line that is not JSON: %s", line.constData());
            continue;
        }
        if (event["event"] == "login-success") {
            m_id = event["id"].get<std::string>();
        }
        m_events.push_back(std::move(event));
    }
}

Json BotProcess::waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs) {
    Json found;  // stays null when nothing matches in time
    (void)QTest::qWaitFor(
        [&] {
            for (const Json& event : m_events) {
                if (wanted(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

Json BotProcess::waitForEvent(const std::string& event, int timeoutMs) {
    return waitFor([&](const Json& e) { return e["event"] == event; }, timeoutMs);
}

bool BotProcess::waitForRemoteStreams(int count, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            std::vector<std::string> peers;
            for (const Json& event : events("remote-stream")) {
                const std::string peer = event["peer"];
                if (std::find(peers.begin(), peers.end(), peer) == peers.end()) {
                    peers.push_back(peer);
                }
            }
            return static_cast<int>(peers.size()) >= count;
        },
        timeoutMs);
}

std::vector<Json> BotProcess::events(const std::string& event) {
    std::vector<Json> result;
    for (const Json& e : m_events) {
        if (e["event"] == event) {
            result.push_back(e);
        }
    }
    return result;
}

void BotProcess::command(const QString& line) { process.write((line + "\n").toUtf8()); }

bool BotProcess::leave(int timeoutMs) {
    command("leave");
    const bool clean = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs) &&
                       process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!clean) {
        qWarning("talvoro-bot did not leave cleanly (exit %d); its log ends:\n%s", process.exitCode(),
                 qPrintable(log().right(2000)));
    }
    return clean;
}

QString BotProcess::log() {
    m_log += QString::fromUtf8(process.readAllStandardError());
    return m_log;
}

}  // namespace talvoro::testing
