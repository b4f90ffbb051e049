/*
 * Runs a real browser on the participant page and turns its console output into events.
 * BrowserPage serves the page on a loopback port and must exist first, as its origin becomes part
 * of the URL that the browser opens. BrowserProcess opens a WebSocket server before it starts the
 * browser and passes the port in that URL, and the page connects back to it for commands. Events
 * take the other way: readConsole() splits the output into lines, pageMessage() undoes each
 * browser's own wrapping, and addLine() stores the JSON.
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

QString programOf(BrowserKind kind) {
    return kind == BrowserKind::Chromium ? "/usr/bin/chromium" : "/usr/bin/firefox-esr";
}

QString pageFile(const QString& name) {
    return QDir(TALVORO_BROWSER_PAGE_DIR).filePath(name);
}

// The flags that keep the browser off the network (no background requests, updates or
// sync), let it use loopback candidates, grant the page media permission and print the
// console to stderr; shared with the benchmarks.
QStringList chromiumFlags() {
    QFile file(pageFile("chromium.flags"));
    file.open(QIODevice::ReadOnly);
    // One flag per line; empty lines are skipped, as each would otherwise become an empty
    // argument.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Firefox takes the same settings as preferences of the fresh profile it starts with.
QStringList firefoxArguments(const QString& profile) {
    // The copy fails when the profile already holds a user.js, so every start needs a new profile
    // directory.
    if (!QFile::copy(pageFile("firefox.user.js"), QDir(profile).filePath("user.js"))) {
        qFatal("cannot write the browser's profile");
    }
    return {"--headless", "--no-remote", "--profile", profile};
}

// Asks the process to end, and makes it.
void stop(QProcess& process) {
    process.terminate();
    // The wait also reaps the process, which a QProcess needs before it is destroyed.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

}  // namespace

bool browserAvailable(BrowserKind kind) {
    return QFileInfo::exists(programOf(kind));
}

QString browserVersion(BrowserKind kind) {
    QProcess process;
    // The text is empty when the program cannot be started or prints nothing within 10 seconds.
    process.start(programOf(kind), {"--version"});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

BrowserPage::BrowserPage() {
    // Port 0 lets the system choose a free one, which the server then prints. Without -u Python
    // would hold that line back in its buffer, as its output is a pipe here.
    m_server.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                               TALVORO_BROWSER_PAGE_DIR});
    QString port;
    (void)QTest::qWaitFor(
        [&] {
            m_server.waitForReadyRead(100);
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

BrowserProcess::BrowserProcess(const BrowserPage& page, const QUrlQuery& settings, BrowserKind kind)
    : m_kind(kind), m_name(settings.queryItemValue("name")) {
    // Chromium prints the console to stderr, Firefox to stdout.
    m_browser.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_browser, &QProcess::readyReadStandardOutput, [this] { readConsole(); });
    // Listens before the browser starts, because the port has to be in the page's URL.
    if (!m_control.listen(QHostAddress::LocalHost, 0)) {
        qFatal("no port for the browser's control channel");
    }
    QObject::connect(&m_control, &QWebSocketServer::newConnection, &m_control,
                     [this] { acceptControl(); });
    QUrlQuery query = settings;
    query.addQueryItem("control", QString("127.0.0.1:%1").arg(m_control.serverPort()));
    const QString url = page.origin() + "/index.html?" + query.toString(QUrl::FullyEncoded);
    if (kind == BrowserKind::Chromium) {
        // A profile directory of its own keeps this browser apart from others running at the same
        // time; with a shared one Chromium would pass the URL to the instance already open.
        m_browser.start(programOf(kind),
                        chromiumFlags() + QStringList{"--user-data-dir=" + m_profile.path(), url});
    } else {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("MOZ_CRASHREPORTER_DISABLE", "1");
        m_browser.setProcessEnvironment(environment);
        m_browser.start(programOf(kind), firefoxArguments(m_profile.path()) + QStringList{url});
    }
    m_browser.waitForStarted();
}

BrowserProcess::~BrowserProcess() {
    // Stopped first, so that the read after it gets the last output, which then goes into the
    // saved log.
    stop(m_browser);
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
        // The server gives up ownership of each socket it hands out, so the pointer must keep it.
        // An earlier socket is destroyed here.
        m_controlSocket.reset(socket);  // the page's latest, should it reload
        // Emptying the list as it is sent keeps a page that connects again from getting the same
        // commands twice.
        for (const QString& line : std::exchange(m_pendingCommands, {})) {
            socket->sendTextMessage(line);
        }
    }
}

void BrowserProcess::readConsole() {
    const QByteArray output = m_browser.readAllStandardOutput();
    m_log += output;
    // A read may end in the middle of a line. The rest waits in m_partial for its newline, while
    // m_log takes everything as it came, other lines too.
    m_partial += output;
    qsizetype newline = 0;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        const QByteArray message = pageMessage(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
        if (message.startsWith("TALVORO ")) {
            // Drops the 8 characters of "TALVORO " and leaves the JSON.
            addLine(message.mid(8));
        }
    }
}

QByteArray BrowserProcess::pageMessage(const QByteArray& line) const {
    if (m_kind == BrowserKind::Chromium) {
        // [...:INFO:CONSOLE:12] "TALVORO {...}", source: http://... (12)
        const qsizetype start = line.indexOf("\"TALVORO ");
        // Searched from the end, so that a message containing the same text is not cut short. From
        // "TALVORO {}" in its quotes, start is 0 and end 11, which leaves the 10 characters
        // between the quotes.
        const qsizetype end = line.lastIndexOf("\", source:");
        return start >= 0 && end > start ? line.mid(start + 1, end - start - 1) : QByteArray();
    }
    // console.log: "TALVORO {\"event\":...}", the message as a JSON string
    if (!line.startsWith("console.log: \"")) {
        return {};
    }
    // Character 13 is the opening quote, so the parser sees a complete JSON string and undoes its
    // escapes. A line that does not parse gives an empty result instead of an exception.
    const Json text =
        Json::parse(line.constData() + 13, line.constData() + line.size(), nullptr, false);
    return text.is_string() ? QByteArray::fromStdString(text.get<std::string>()) : QByteArray();
}

bool BrowserProcess::hears(const std::string& peer, double hz, int timeoutMs) {
    return !waitFor(
                [&](const Json& e) {
                    // The event's kind is checked first, as only "hearing" events need to have the
                    // other fields. For 440 Hz, 421 and 459 pass and 460 does not. Events from
                    // before the call count too.
                    return e["event"] == "hearing" && e["peer"] == peer &&
                           std::abs(e["hz"].get<double>() - hz) < 20 && e["db"].get<double>() > -90;
                },
                timeoutMs)
                .is_null();
}

}  // namespace talvoro::testing
