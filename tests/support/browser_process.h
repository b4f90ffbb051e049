// A browser of Debian's, Chromium or Firefox ESR, headless, running the browser participant
// page that a local web server of its own serves. Its "TALVORO {json}" console lines are the
// events.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

#include "event_log.h"

namespace talvoro::testing {

// The two independent WebRTC stacks the page runs in.
enum class BrowserKind { Chromium, Firefox };

// True when the browser's program is installed.
bool browserAvailable(BrowserKind kind = BrowserKind::Chromium);
// The browser's version line, for reports.
QString browserVersion(BrowserKind kind = BrowserKind::Chromium);

// The local web server of the browser participant page. Its origin is known before any
// browser starts, so that the signaling server can be told to allow it.
class BrowserPage {
public:
    BrowserPage();
    ~BrowserPage();

    // "http://127.0.0.1:PORT", as the browser sends it in the Origin header.
    [[nodiscard]] QString origin() const { return m_origin; }

private:
    QProcess m_server;
    QString m_origin;
};

class BrowserProcess : public EventLog {
public:
    // `settings`: the page's query (server, name, tone, share, watch). The page also gets
    // a control channel of its own for command().
    BrowserProcess(const BrowserPage& page, const QUrlQuery& settings,
                   BrowserKind kind = BrowserKind::Chromium);
    ~BrowserProcess();  // saves the browser's log under the build tree

    // Tells the page, as a bot's stdin does: "watch PEER_ID", "stop-watching PEER_ID".
    // Lines before the page has connected its control channel wait for it.
    void command(const QString& line);
    // True when the page's loudest frequency from `peer` comes near `hz`, above the silence
    // floor (-100 dB), within `timeoutMs`.
    bool hears(const std::string& peer, double hz, int timeoutMs = 10000);

private:
    void readConsole();
    // The page's message in one line of the browser's output; empty for other lines.
    [[nodiscard]] QByteArray pageMessage(const QByteArray& line) const;
    void acceptControl();

    QWebSocketServer m_control{"browser control", QWebSocketServer::NonSecureMode};
    std::unique_ptr<QWebSocket> m_controlSocket;
    QStringList m_pendingCommands;

    BrowserKind m_kind;
    QProcess m_browser;
    QTemporaryDir m_profile;
    QByteArray m_partial;
    QByteArray m_log;
    QString m_name;  // the page's user name, which names its log
};

}  // namespace talvoro::testing
