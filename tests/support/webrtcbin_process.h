// A participant on GStreamer's webrtcbin (tests/system/webrtcbin/peer.py): its
// "TALVORO {json}" lines are the events, its stdin takes a test's commands.
#pragma once

#include <QProcess>
#include <QStringList>

#include "event_log.h"

namespace talvoro::testing {

// True when Python finds GStreamer with webrtcbin's bindings and the websocket client.
bool webrtcbinAvailable();
// GStreamer's version line, for reports.
QString webrtcbinVersion();

class WebrtcbinProcess : public EventLog {
public:
    // `arguments` beside --server and --name: --tone HZ, --share, --watch NAME.
    WebrtcbinProcess(const QString& serverAddress, const QString& name,
                     const QStringList& arguments = {});
    ~WebrtcbinProcess();  // saves its output under the build tree

    // "watch PEER_ID", "stop-watching PEER_ID".
    void command(const QString& line);
    // True when the loudest frequency heard from `peer` comes near `hz`, above silence,
    // within `timeoutMs`.
    bool hears(const std::string& peer, double hz, int timeoutMs = 10000);

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_partial;
    QByteArray m_log;
    QString m_name;
};

}  // namespace talvoro::testing
