/*
 * Runs the bot as a child process and ties its three streams to the test: stdout feeds the
 * inherited event log as it arrives, stdin takes one command per line, and stderr is gathered
 * whenever log() is called. The constructor returns only once the process has started, and the
 * destructor ends it and saves its log.
 */
#include "bot_process.h"

#include "artifacts.h"

#include <QTest>

namespace talvoro::testing {

// Changes a copy, so the test's own environment keeps its display.
QProcessEnvironment headlessEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");  // nor a Wayland session's portal
    return environment;
}

BotProcess::BotProcess(const QString& serverAddress, const QString& name, QStringList arguments,
                       const QProcessEnvironment& environment, const QStringList& launcher)
    : m_name(name) {
    process.setProcessEnvironment(environment);
    // Connected before the start, so that no event is missed. The events arrive only while the
    // test's event loop runs, as it does in the waits.
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { addOutput(process.readAllStandardOutput()); });
    QStringList botArguments{"--server", serverAddress, "--name", name, "--ice", "none"};
    if (launcher.isEmpty()) {
        botArguments << "--loopback-only";
        process.start(TALVORO_BOT_PATH, botArguments + arguments);
    } else {
        // The launcher's first word is the program. The rest of it, the bot's path and the bot's
        // arguments follow in that order, so {"wrap", "-n"} runs "wrap -n BOT --server ...". The
        // caller's own arguments come last in both cases.
        process.start(launcher.first(),
                      launcher.mid(1) + QStringList{TALVORO_BOT_PATH} + botArguments + arguments);
    }
    if (!process.waitForStarted(5000)) {
        qFatal("talvoro-bot did not start");
    }
}

BotProcess::~BotProcess() {
    // A bot that has already left is not signalled. Any other gets 5 seconds to end by itself
    // before it is killed.
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    // Saved after the process has ended, so that log() also picks up its last lines.
    saveArtifact("bot-" + m_name + ".log", log().toUtf8());
}

void BotProcess::command(const QString& line) {
    writeLine(line.toUtf8());
}

void BotProcess::writeLine(const QByteArray& line) {
    process.write(line + "\n");
}

bool BotProcess::leave(int timeoutMs) {
    command("leave");
    // The order matters: exit status and code mean something only once the process has stopped. A
    // crash fails on the status, whatever the code.
    const bool clean =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs) &&
        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!clean) {
        qWarning("talvoro-bot did not leave cleanly (exit %d); its log ends:\n%s",
                 process.exitCode(), qPrintable(log().right(2000)));
    }
    return clean;
}

QString BotProcess::log() {
    // Each read returns only what is new since the last one, so the text is collected in m_log and
    // every call returns all of it.
    m_log += QString::fromUtf8(process.readAllStandardError());
    return m_log;
}

}  // namespace talvoro::testing
