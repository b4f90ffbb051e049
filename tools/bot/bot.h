// A headless participant on the same call manager as the client: it joins a room, prints
// what happens as JSON lines on stdout, and takes commands on stdin, so tests and
// benchmarks can drive real calls.
#pragma once

#include <QImage>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "common/lifetime_token.h"
#include "managers/call_manager/call_manager.h"

namespace talvoro::bot {

struct BotOptions {
    QString recordDirectory;  // mix.wav, and each peer's audio as peer-ID.wav; empty for none
    std::optional<ScreenConfig> share;             // share once logged in
    std::optional<QString> watch;                  // a user name, or "all"
    std::optional<std::int64_t> shareBitrateKbps;  // the most each share sends a watcher
    std::chrono::milliseconds reportPeriod{1000};  // between two reports of the statistics
};

class Bot : public QObject {
    Q_OBJECT
public:
    Bot(rtc::Engine& engine, CallManagerSettings settings, BotOptions options,
        QObject* parent = nullptr);

    QCoro::Task<> join(std::string serverAddress, std::string username,
                       std::optional<std::string> password);
    // Leaves the room and quits the application.
    void leave();
    // A peer was heard for the first time: reported once per peer.
    void reportFirstAudio(const std::string& id);

signals:
    void joined();

private:
    // One watched screen: the frames its renderer delivered (counted while `counting` lives),
    // how old the stamped ones (a test pattern's) were on arrival, and how long the picture
    // stood still.
    struct Watched {
        std::unique_ptr<QObject> counting;
        QSize size;
        int frames = 0;
        bool shown = false;  // "first-frame" said
        std::vector<std::uint32_t> delaysMs;
        QImage latest;  // the second's last frame, to say what it shows
        std::optional<std::chrono::steady_clock::time_point> lastFrameAt;
        std::chrono::milliseconds longestGap{0};  // between two frames, the later this second
    };

    void onChanged();
    void refuseCertificate();
    void reportRoster();
    void reportStreams();
    void reportShares();
    void watchWhatIsWanted();
    void reportSecond();
    QCoro::Task<> reportStatistics();
    QCoro::Task<> share(ScreenConfig config);
    void readCommand();
    void runCommand(const QStringList& words);
    void watchDevices();
    void reportDevices();

    CallManager m_calls;
    BotOptions m_options;
    QSocketNotifier m_stdin;
    QByteArray m_pendingInput;
    QTimer m_secondTimer;
    bool m_watchingDevices = false;

    std::optional<std::string> m_reportedId;
    std::string m_reportedLoginError;
    bool m_awaitingRoster = false;
    std::set<std::string> m_knownUsers;
    std::set<VideoRenderer*> m_reportedRenderers;
    std::set<std::string> m_reportedSharing;
    std::map<std::string, MicState> m_reportedMic;
    std::map<std::string, std::string> m_reportedCodes;  // verification codes by peer
    std::set<std::string> m_requested;  // screens asked for since their share began
    std::map<std::string, Watched> m_watched;
    std::set<std::string> m_heard;
    std::map<std::string, rtc::MediaTrackPtr>
        m_listenedTracks;  // voice tracks by id, kept with their detectors
    // Per peer, one file: its writer, on the voice track heard now (a connection made anew
    // brings a new one; the track it replaces takes its copy of the writer away).
    struct Recording {
        std::shared_ptr<rtc::AudioSink> writer;
        rtc::MediaTrackPtr track;
    };
    std::map<std::string, Recording> m_recordings;
    LifetimeToken m_lifetime;  // last, so it ends before anything it guards
};

// Starts the clock behind every event's "ms".
void startEventClock();

// One JSON object per line on stdout, with "ms" since the bot started.
void emitEvent(Json event);

// "1280x720@15" as a ScreenConfig; none when malformed.
std::optional<ScreenConfig> parseShare(const QString& text);

}  // namespace talvoro::bot
