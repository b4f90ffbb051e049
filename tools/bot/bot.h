// A headless participant: joins a room, prints what happens as JSON lines on stdout, and
// takes commands on stdin, so tests and benchmarks can drive real calls.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <map>
#include <set>

#include "services/signaling/signaling_service.h"

namespace talvoro::bot {

class Bot : public QObject {
    Q_OBJECT
public:
    // `recordDirectory`: where each remote peer's audio goes as PEER_ID.wav; empty for none.
    Bot(rtc::Engine& engine, SignalingSettings settings, QString recordDirectory, QObject* parent = nullptr);

    // Opens the microphone and connects; `joined` fires on the first login.
    QCoro::Task<> join(std::string serverAddress, std::string username);
    // Leaves the room and quits the application.
    void leave();

signals:
    void joined();

private:
    void installCallbacks();
    void readCommand();
    void runCommand(const QStringList& words);
    QCoro::Task<> reportStats();
    QCoro::Task<> listenForFirstAudio();

    SignalingService m_signaling;
    QSocketNotifier m_stdin;
    QByteArray m_pendingInput;
    QTimer m_statsTimer;
    bool m_reportingStats = false;
    // Peers whose stream arrived but who have not been heard yet, polled quickly so the
    // moment of first audio is known to within 50 ms.
    std::set<std::string> m_unheard;
    QTimer m_firstAudioTimer;
    bool m_listening = false;
    QString m_recordDirectory;
    std::map<std::string, rtc::MediaTrackPtr> m_recordedTracks;  // keeps their recordings going
};

// One JSON object per line on stdout, with "ms" since the bot started.
void emitEvent(Json event);

}  // namespace talvoro::bot
