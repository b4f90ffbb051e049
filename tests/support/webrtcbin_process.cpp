/*
 * Runs a Python GStreamer peer as a child process and turns what it prints into events a test can
 * wait for. Standard output passes through readOutput(), which logs all of it and hands the marked
 * lines to the inherited event log, where hears() looks for them. Standard error goes to the log
 * only, and the destructor saves that log once the child has ended or been killed.
 */
#include "webrtcbin_process.h"

#include "artifacts.h"

#include <QDir>
#include <cmath>

namespace talvoro::testing {

namespace {

const char* const kPython = "/usr/bin/python3";  // Debian's, where its packages' modules are

// Empty when Python does not start, takes over 20 seconds or exits with an error, so callers need
// no separate failure check.
QString run(const QString& code) {
    QProcess process;
    process.start(kPython, {"-c", code});
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace

bool webrtcbinAvailable() {
    return run("import gi, websocket\n"
               "gi.require_version('Gst', '1.0')\n"
               "gi.require_version('GstWebRTC', '1.0')\n"
               "from gi.repository import Gst, GstWebRTC\n"
               "Gst.init(None)\n"
               "assert Gst.ElementFactory.find('webrtcbin') and "
               "Gst.ElementFactory.find('nicesrc')\n"
               "print('ok')") == "ok";
}

QString webrtcbinVersion() {
    return run(
        "import gi\ngi.require_version('Gst', '1.0')\nfrom gi.repository import Gst\n"
        "Gst.init(None)\nprint(Gst.version_string())");
}

WebrtcbinProcess::WebrtcbinProcess(const QString& serverAddress, const QString& name,
                                   const QStringList& arguments)
    : m_name(name) {
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_log += m_process.readAllStandardError(); });
    // -u keeps Python from buffering its output, so events arrive as they are printed.
    m_process.start(kPython, QStringList{"-u", QDir(TALVORO_WEBRTCBIN_PEER_DIR).filePath("peer.py"),
                                         "--server", serverAddress, "--name", name} +
                                 arguments);
    m_process.waitForStarted();
}

WebrtcbinProcess::~WebrtcbinProcess() {
    m_process.closeWriteChannel();  // it ends with its stdin
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    // Takes what is still unread after the child's end, so that the saved log has its last lines.
    readOutput();
    m_log += m_process.readAllStandardError();
    saveArtifact("webrtcbin-" + m_name + ".log", m_log);
}

void WebrtcbinProcess::command(const QString& line) {
    m_process.write((line + '\n').toUtf8());
}

void WebrtcbinProcess::readOutput() {
    const QByteArray output = m_process.readAllStandardOutput();
    m_log += output;
    m_partial += output;
    qsizetype newline = 0;
    // A read can end in the middle of a line: from "TALVORO {}\nTALV", "{}" is passed on and
    // "TALV" stays in m_partial for the next read.
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(newline);
        m_partial.remove(0, newline + 1);
        if (line.startsWith("TALVORO ")) {
            addLine(line.mid(8));
        }
    }
}

bool WebrtcbinProcess::hears(const std::string& peer, double hz, int timeoutMs) {
    return !waitFor(
                [&](const Json& e) {
                    // The event's kind is tested first, as the other fields are read only from
                    // "hearing" events. The bounds are strict: for 500 Hz, 481 matches and 520
                    // does not.
                    return e["event"] == "hearing" && e["peer"] == peer &&
                           std::abs(e["hz"].get<double>() - hz) < 20 && e["db"].get<double>() > -60;
                },
                timeoutMs)
                .is_null();
}

}  // namespace talvoro::testing
