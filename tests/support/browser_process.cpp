/*
 * Serves the participant page from a local Python web server and opens it in headless Chromium.
 * Commands go to the page over a WebSocket that the page itself opens, at an address passed in its
 * URL. Events come back as marked console lines on the browser's stderr, which readConsole picks
 * out and passes to EventLog. The BrowserPage has to be up first, as its origin is part of that
 * URL.
 */
#include "browser_process.h"

#include "artifacts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <cmath>

namespace talvoro::testing {

namespace {

const QString kChromium = "/usr/bin/chromium";

// The flags that keep the browser off the network (no background requests, updates or
// sync), let it use loopback candidates, grant the page media permission and print the
// console to stderr; shared with the benchmarks.
QStringList chromiumFlags() {
    QFile file(QDir(TALVORO_BROWSER_PAGE_DIR).filePath("chromium.flags"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Asks the process to end, and makes it.
void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

}  // namespace

bool browserAvailable() {
    return QFileInfo::exists(kChromium);
}

QString browserVersion() {
    QProcess process;
    process.start(kChromium, {"--version"});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

BrowserPage::BrowserPage() {
    // Port 0 lets the system pick a free port, which the server then prints; -u keeps Python from
    // holding that line back in a buffer.
    m_server.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                               TALVORO_BROWSER_PAGE_DIR});
    QString port;
    (void)QTest::qWaitFor(
        [&] {
            m_server.waitForReadyRead(100);
            // Peeking leaves the output in place, so that each poll sees it from the start even
            // when it arrives in pieces.
            port = QRegularExpression("port (\\d+)")
                       .match(QString::fromUtf8(m_server.peek(4096)))
                       .captured(1);
            return !port.isEmpty();
        },
        10000);
    m_origin = "http://127.0.0.1:" + port;
}

BrowserPage::~BrowserPage() {
    stop(m_server);
}

BrowserProcess::BrowserProcess(const BrowserPage& page, const QUrlQuery& settings)
    : m_name(settings.queryItemValue("name")) {
    QObject::connect(&m_browser, &QProcess::readyReadStandardError, [this] { readConsole(); });
    // Listening comes before the URL is built, because the query carries the port chosen here.
    if (!m_control.listen(QHostAddress::LocalHost, 0)) {
        qFatal("no port for the browser's control channel");
    }
    QObject::connect(&m_control, &QWebSocketServer::newConnection, &m_control,
                     [this] { acceptControl(); });
    QUrlQuery query = settings;
    query.addQueryItem("control", QString("127.0.0.1:%1").arg(m_control.serverPort()));
    const QString url = page.origin() + "/index.html?" + query.toString(QUrl::FullyEncoded);
    // The temporary profile keeps each browser's state apart from that of the others.
    m_browser.start(kChromium,
                    chromiumFlags() + QStringList{"--user-data-dir=" + m_profile.path(), url});
    m_browser.waitForStarted();
}

BrowserProcess::~BrowserProcess() {
    stop(m_browser);
    // Collects what was still unread when the browser ended, before the log is saved.
    readConsole();
    saveArtifact(m_name.isEmpty() ? "browser.log" : "browser-" + m_name + ".log", m_log);
}

void BrowserProcess::command(const QString& line) {
    if (m_controlSocket && m_controlSocket->state() == QAbstractSocket::ConnectedState) {
        m_controlSocket->sendTextMessage(line);
    } else {
        m_pendingCommands << line;
    }
}

void BrowserProcess::acceptControl() {
    while (QWebSocket* socket = m_control.nextPendingConnection()) {
        // Deletes the previous socket. The server is the parent of its sockets, but m_control is
        // declared before m_controlSocket and so outlives it: the socket is gone before its parent
        // would delete it.
        m_controlSocket.reset(socket);  // the page's latest, should it reload
        // The exchange empties the list, so that waiting lines are sent once, in order.
        for (const QString& line : std::exchange(m_pendingCommands, {})) {
            socket->sendTextMessage(line);
        }
    }
}

void BrowserProcess::readConsole() {
    const QByteArray output = m_browser.readAllStandardError();
    m_log += output;
    m_partial += output;
    qsizetype newline = 0;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        const QByteArray line = m_partial.left(newline);
        m_partial.remove(0, newline + 1);
        // [...:INFO:CONSOLE:12] "TALVORO {...}", source: http://... (12)
        const qsizetype start = line.indexOf("\"TALVORO ");
        // Searched from the end, so that the same characters inside the JSON do not cut it short.
        const qsizetype end = line.lastIndexOf("\", source:");
        if (start >= 0 && end > start) {
            // 9 is the length of the opening quote, the word and the space: with start 30 and end
            // 50, the JSON is the 11 characters from 39.
            addLine(line.mid(start + 9, end - start - 9));
        }
    }
}

bool BrowserProcess::hears(const std::string& peer, double hz, int timeoutMs) {
    // Events received before the call count as well. For 440 Hz, a reading strictly between 420
    // and 460 matches, if it is louder than -90 dB.
    return !waitFor(
                [&](const Json& e) {
                    return e["event"] == "hearing" && e["peer"] == peer &&
                           std::abs(e["hz"].get<double>() - hz) < 20 && e["db"].get<double>() > -90;
                },
                timeoutMs)
                .is_null();
}

}  // namespace talvoro::testing
