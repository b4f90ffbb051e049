#include "tools/bot/bot.h"

#include "tools/bot/wav_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace talvoro::bot {

void emitEvent(Json event) {
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    event["ms"] = clock.elapsed();
    std::cout << event.dump() << std::endl;
}

namespace {
constexpr double kHeardLevel = 0.01;
}

Bot::Bot(rtc::Engine& engine, SignalingSettings settings, QString recordDirectory, QObject* parent)
    : QObject(parent),
      m_signaling(engine, std::move(settings)),
      m_stdin(STDIN_FILENO, QSocketNotifier::Read),
      m_recordDirectory(std::move(recordDirectory)) {
    installCallbacks();
    connect(&m_stdin, &QSocketNotifier::activated, this, &Bot::readCommand);
    m_statsTimer.setInterval(1000);
    connect(&m_statsTimer, &QTimer::timeout, this, [this] { reportStats(); });
    m_firstAudioTimer.setInterval(50);
    connect(&m_firstAudioTimer, &QTimer::timeout, this, [this] { listenForFirstAudio(); });
}

QCoro::Task<> Bot::join(std::string serverAddress, std::string username) {
    co_await m_signaling.openUserMedia();
    m_signaling.connect(serverAddress, username);
}

void Bot::leave() {
    m_statsTimer.stop();
    m_recordedTracks.clear();
    m_signaling.disconnect();
    QCoreApplication::quit();
}

void Bot::installCallbacks() {
    m_signaling.onLoginSuccess = [this](const std::string& id) {
        emitEvent({{"event", "login-success"}, {"id", id}});
        m_statsTimer.start();
        emit joined();
    };
    m_signaling.onExistingUsers = [](const Json& users) {
        emitEvent({{"event", "existing-users"}, {"users", users}});
    };
    m_signaling.onUserJoined = [](const std::string& id, const std::string& username) {
        emitEvent({{"event", "user-joined"}, {"id", id}, {"username", username}});
    };
    m_signaling.onUserLeft = [this](const std::string& id) {
        m_unheard.erase(id);
        m_recordedTracks.erase(id);
        emitEvent({{"event", "user-left"}, {"id", id}});
    };
    m_signaling.onRemoteStream = [this](const std::string& peerId, rtc::MediaStreamPtr stream) {
        if (!stream->audioTracks().empty()) {
            m_unheard.insert(peerId);
            m_firstAudioTimer.start();
            if (!m_recordDirectory.isEmpty() && !m_recordedTracks.contains(peerId)) {
                const auto track = stream->audioTracks().front();
                track->addAudioSink(std::make_shared<WavWriter>(
                    QDir(m_recordDirectory).filePath(QString::fromStdString(peerId) + ".wav")));
                m_recordedTracks[peerId] = track;
            }
        }
        emitEvent({{"event", "remote-stream"},
                   {"peer", peerId},
                   {"stream", stream->id()},
                   {"audioTracks", stream->audioTracks().size()},
                   {"videoTracks", stream->videoTracks().size()}});
    };
}

QCoro::Task<> Bot::reportStats() {
    if (m_reportingStats) {
        co_return;  // the previous report is still being collected
    }
    m_reportingStats = true;
    const auto levels = co_await m_signaling.getAudioLevels();
    const auto pings = co_await m_signaling.getPeerStats();
    Json event{{"event", "stats"}, {"levels", Json::object()}, {"pings", Json::object()}};
    for (const auto& [peerId, level] : levels) {
        event["levels"][peerId] = level;
    }
    for (const auto& [peerId, ms] : pings) {
        event["pings"][peerId] = ms;
    }
    emitEvent(event);
    m_reportingStats = false;
}

QCoro::Task<> Bot::listenForFirstAudio() {
    if (m_listening) {
        co_return;
    }
    m_listening = true;
    const auto levels = co_await m_signaling.getAudioLevels();
    for (auto it = m_unheard.begin(); it != m_unheard.end();) {
        const double* level = levels.get(*it);
        if (level != nullptr && *level > kHeardLevel) {
            emitEvent({{"event", "first-audio"}, {"peer", *it}});
            it = m_unheard.erase(it);
        } else {
            ++it;
        }
    }
    if (m_unheard.empty()) {
        m_firstAudioTimer.stop();
    }
    m_listening = false;
}

void Bot::readCommand() {
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        m_stdin.setEnabled(false);  // stdin closed: keep running until told otherwise
        return;
    }
    m_pendingInput.append(buffer, count);
    qsizetype newline = 0;
    while ((newline = m_pendingInput.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pendingInput.left(newline));
        m_pendingInput.remove(0, newline + 1);
        runCommand(line.split(' ', Qt::SkipEmptyParts));
    }
}

void Bot::runCommand(const QStringList& words) {
    const QString command = words.value(0);
    const auto fail = [&](const char* usage) {
        std::fprintf(stderr, "talvoro-bot: bad command \"%s\"; usage: %s\n", qPrintable(words.join(' ')), usage);
    };
    bool numberOk = false;
    if (command == "mic" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        m_signaling.toggleMic(words[1] == "off");
    } else if ((command == "mute" || command == "unmute") && words.size() == 2) {
        m_signaling.muteRemoteAudio(words[1].toStdString(), command == "mute");
    } else if (command == "volume" && words.size() == 3 && (words[2].toDouble(&numberOk), numberOk) &&
               words[2].toDouble() >= 0 && words[2].toDouble() <= 1) {
        m_signaling.setRemoteVolume(words[1].toStdString(), words[2].toDouble());
    } else if (command == "leave" && words.size() == 1) {
        leave();
    } else {
        fail("mic on|off, mute PEER_ID, unmute PEER_ID, volume PEER_ID 0.0-1.0, leave");
    }
}

}  // namespace talvoro::bot
