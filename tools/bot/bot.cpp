/*
 * Turns the state and signals of a CallManager into JSON events on stdout, one per line, and lines
 * from stdin into calls on it. Some signals map straight to an event; `changed` carries no detail,
 * so onChanged compares the manager's current state with sets and maps of what was already told
 * and emits the difference. A timer, started at login, adds statistics and per-screen counts. Work
 * that leaves the UI thread or waits in a coroutine holds a lifetime guard and tests it before
 * touching the bot again. startEventClock has to run before the first event, since emitEvent
 * stamps each with the elapsed time.
 */
#include "tools/bot/bot.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "common/detached_task.h"
#include "platform/frame_stamp.h"
#include "platform/ui_thread.h"
#include "platform/wav_writer.h"
#include "tools/bot/recording_files.h"
#include "tools/bot/report_totals.h"

namespace talvoro::bot {

namespace {

// A fraction of full scale for 16-bit samples: 0.01 * 32768 is 327.68, so a sample of 328 or -328
// counts as heard and one of 327 does not.
constexpr double kHeardLevel = 0.01;
QElapsedTimer g_clock;

// A step nobody waits for (a share, a statistics report) says so when it fails.
void reportFailure(const std::string& error) {
    std::fprintf(stderr, "talvoro-bot: %s\n", error.c_str());
}

// How long ago a frame of a test pattern was drawn; nothing for other pictures.
std::optional<std::uint32_t> stampAgeMs(const QImage& frame) {
    const auto stamp = frameStamp::read(frame);
    return stamp ? std::optional(frameStamp::ageMs(*stamp)) : std::nullopt;
}

// Where the picture's bright part lies across it, from 0 (left edge) to 1 (right edge), so
// that a watcher can tell a moving picture from a repeated one; nothing when no part is bright.
std::optional<double> brightMiddle(const QImage& frame) {
    // The rows below are read as QRgb, one 32-bit value per pixel, which holds for this format. A
    // null image has another format and so ends here too.
    if (frame.format() != QImage::Format_RGB32) {
        return std::nullopt;
    }
    double sum = 0;
    int count = 0;
    // Every eighth row and every fourth column is enough for a mean position: a 640x360 frame
    // costs 45 * 160 = 7200 samples instead of 230400.
    for (int y = 0; y < frame.height(); y += 8) {
        const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
        for (int x = 0; x < frame.width(); x += 4) {
            if (qGray(row[x]) >= 200) {
                sum += x;
                ++count;
            }
        }
    }
    // The mean column over the width: bright samples at columns 300 and 340 of a 640 wide frame
    // give 640 / 2 / 640 = 0.5. The test of `count` keeps a dark frame from dividing by zero.
    return count > 0 ? std::optional(sum / count / frame.width()) : std::nullopt;
}

// The named statistics of a report, 0 for those it lacks.
Json picked(const Json& values, std::initializer_list<const char*> keys) {
    Json chosen = Json::object();
    for (const char* key : keys) {
        // The value keeps its JSON type, so a statistic that is text stays text when present,
        // while a missing one becomes the number 0. A reader has to expect both for such a key.
        chosen[key] = values.value(key, Json(0));
    }
    return chosen;
}

// The candidates of the pair a connection sends on; none before one is chosen.
struct SelectedPair {
    const Json* local = nullptr;
    const Json* remote = nullptr;
};

// Follows ids from report to report: the transport names the candidate pair, and the pair names
// its two candidates. The pointers returned lead into `reports`, so they hold only while that
// vector is there and unchanged.
SelectedPair selectedPair(const std::vector<rtc::StatsReport>& reports) {
    const auto find = [&](const std::string& type, const Json* id) -> const Json* {
        for (const rtc::StatsReport& report : reports) {
            // Both type and id have to match. A null `id`, from a report that lacks the reference,
            // finds nothing, so the chain ends in null pointers and not in a wrong candidate.
            if (id != nullptr && report.type == type && report.values.value("id", Json()) == *id) {
                return &report.values;
            }
        }
        return nullptr;
    };
    for (const rtc::StatsReport& report : reports) {
        if (report.type != "transport") {
            continue;
        }
        // A transport whose pair is missing does not end the search; the next transport report is
        // tried. The first one with a pair decides.
        if (const Json* pair =
                find("candidate-pair", member(report.values, "selectedCandidatePairId"))) {
            return {find("local-candidate", member(*pair, "localCandidateId")),
                    find("remote-candidate", member(*pair, "remoteCandidateId"))};
        }
    }
    return {};
}

// A candidate's address and port, as "ADDRESS:PORT".
std::optional<std::string> endpoint(const Json* candidate) {
    // `address` is non-null only if `candidate` is, which is why the return below may use
    // `candidate` without another test. A candidate without a port is given port 0.
    const Json* address = candidate != nullptr ? member(*candidate, "address") : nullptr;
    if (address == nullptr || !address->is_string()) {
        return std::nullopt;
    }
    return address->get<std::string>() + ":" + std::to_string(candidate->value("port", 0));
}

}  // namespace

void startEventClock() {
    g_clock.start();
}

// Taken by value because the time is added to it. dump() without an indent writes no line breaks
// and escapes those inside strings, so one event is one line, and std::endl flushes it so that a
// reader on a pipe gets it at once.
void emitEvent(Json event) {
    event["ms"] = g_clock.elapsed();
    std::cout << event.dump() << std::endl;
}

std::optional<ScreenConfig> parseShare(const QString& text) {
    static const QRegularExpression pattern("^(\\d{1,5})x(\\d{1,5})@(\\d{1,3})$");
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // The pattern's limits on digits keep these conversions from overflowing: "640x360@10" gives
    // 640, 360 and 10. It still lets through values such as "8x360@10" or "640x360@500", which the
    // range test below turns away.
    ScreenConfig config{match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                        match.captured(3).toLongLong()};
    if (config.width < 16 || config.height < 16 || config.frameRate < 1 || config.frameRate > 120) {
        return std::nullopt;
    }
    return config;
}

Bot::Bot(rtc::Engine& engine, CallManagerSettings settings, BotOptions options, QObject* parent)
    : QObject(parent),
      m_calls(engine, std::move(settings)),
      m_options(std::move(options)),
      m_stdin(STDIN_FILENO, QSocketNotifier::Read) {
    // This signal says only that something changed, so the handler works out what. The signals
    // connected after it carry their own data or meaning and become events directly.
    connect(&m_calls, &CallManager::changed, this, &Bot::onChanged);
    connect(&m_calls, &CallManager::screenShareEvent, this, [](const ScreenShareData& data) {
        emitEvent({{"event", "share-event"},
                   {"type", data.event == ScreenShareEvent::start ? "start" : "stop"},
                   {"peer", data.userId}});
    });
    connect(&m_calls, &CallManager::screenShareCancelled, this, [] {
        emitEvent({{"event", "share-cancelled"}});
    });
    connect(&m_calls, &CallManager::screenShareFailed, this, [](const QString& reason) {
        emitEvent({{"event", "share-failed"}, {"reason", reason.toStdString()}});
    });
    connect(&m_calls, &CallManager::screenShareEnded, this, [] {
        emitEvent({{"event", "share-ended"}});
    });
    connect(&m_calls, &CallManager::connectionRestored, this, [] {
        emitEvent({{"event", "reconnected"}});
    });
    ChatMessages& chat = m_calls.chat();
    connect(&chat, &ChatMessages::received, this,
            [](const QString& peerId, const QString& name, const QString& text) {
                emitEvent({{"event", "chat"},
                           {"from", peerId.toStdString()},
                           {"name", name.toStdString()},
                           {"text", text.toStdString()}});
            });
    connect(&chat, &ChatMessages::refused, this, [](const QString& reason) {
        emitEvent({{"event", "chat-refused"}, {"reason", reason.toStdString()}});
    });
    connect(&chat, &ChatMessages::deliveryChanged, this,
            [](const QString& peerId, const QString& state) {
                emitEvent({{"event", "chat-delivery"},
                           {"to", peerId.toStdString()},
                           {"state", state.toStdString()}});
            });
    connect(&m_stdin, &QSocketNotifier::activated, this, &Bot::readCommand);
    // Its counts are read as rates, and a coarse timer fired about 950 ms apart.
    m_secondTimer.setTimerType(Qt::PreciseTimer);
    // Set but not started: onChanged starts the timer once the server has given the bot an id, so
    // no statistics are reported before "login-success".
    m_secondTimer.setInterval(m_options.reportPeriod);
    connect(&m_secondTimer, &QTimer::timeout, this, &Bot::reportSecond);
}

// The strings are taken by value so that they live in the coroutine's own frame; references could
// dangle once it is suspended. How the login went is reported by onChanged, from the manager's id
// or login error.
QCoro::Task<> Bot::join(std::string serverAddress, std::string username,
                        std::optional<std::string> password) {
    co_await m_calls.join(std::move(serverAddress), std::move(username), std::move(password));
}

// Nobody is there to ask: the certificate is taken only when given on the command line.
void Bot::refuseCertificate() {
    const TrustedCertificates& question = m_calls.certificates();
    // In the second message %1 stands twice, and the single arg() fills both places, so the
    // fingerprint shown is the very one to pass on.
    const QString message =
        question.certificateChanged()
            ? QString(
                  "the server's certificate (SHA-256 %1) is not the one given with "
                  "--trust-fingerprint (%2); not connecting")
                  .arg(question.fingerprint(), question.trustedFingerprint())
            : QString(
                  "the server's certificate is not signed by a known authority; its SHA-256 "
                  "fingerprint is %1. If the server's owner confirms it, pass "
                  "--trust-fingerprint %1")
                  .arg(question.fingerprint());
    std::fprintf(stderr, "talvoro-bot: %s\n", qPrintable(message));
    m_secondTimer.stop();
    m_calls.dispose();
    QCoreApplication::exit(2);  // as the other ways in which a login fails
}

void Bot::leave() {
    // The timer stops first, so that no tick asks for statistics of a disposed manager. Clearing
    // m_watched destroys the objects that the frame connections hang on, which ends the counting
    // before the calls are torn down. quit() ends the event loop with code 0, unlike the 2 of a
    // refused certificate.
    m_secondTimer.stop();
    m_recordings.clear();
    m_watched.clear();
    m_calls.dispose();
    QCoreApplication::quit();
}

void Bot::onChanged() {
    // Compared with the last error told, since `changed` also fires for other reasons. An error
    // that clears is remembered as empty, so the same error coming back later is reported again.
    if (m_calls.loginError != m_reportedLoginError) {
        m_reportedLoginError = m_calls.loginError;
        if (!m_reportedLoginError.empty()) {
            emitEvent({{"event", "login-error"}, {"reason", m_reportedLoginError}});
        }
        if (m_reportedLoginError == "untrusted-certificate" ||
            m_reportedLoginError == "certificate-changed") {
            refuseCertificate();
            // The manager has just been disposed of, so nothing below may look at it as a running
            // call.
            return;
        }
    }
    // Holds for the first id and for a different one given later; in both cases the roster is then
    // told afresh. With an unchanged id the code falls through to the comparisons below.
    if (m_calls.myId() && m_calls.myId() != m_reportedId) {
        m_reportedId = m_calls.myId();
        m_awaitingRoster = true;
        emitEvent({{"event", "login-success"}, {"id", *m_calls.myId()}});
        m_secondTimer.start();
        emit joined();
        if (m_options.share) {
            // The exchange empties the option as it is read, so a later login under another id
            // does not start this share a second time.
            startDetached(share(*std::exchange(m_options.share, std::nullopt)), reportFailure);
        }
        return;  // the roster follows in its own notification
    }
    // The roster goes first, so that a peer's "user-joined" precedes the events about its streams
    // and shares, and what was remembered of a departed peer is gone before the other steps run.
    // Requests come last, after reportShares has forgotten those for shares that ended.
    reportRoster();
    reportStreams();
    reportShares();
    watchWhatIsWanted();
}

// Reports "first-audio" for a peer from the first decoded frame above silence: exact to the
// frame, and free of the statistics poll.
class FirstSoundDetector : public rtc::AudioSink {
public:
    FirstSoundDetector(Bot* bot, LifetimeToken::Guard botAlive, std::string peer)
        : m_bot(bot), m_botAlive(std::move(botAlive)), m_peer(std::move(peer)) {}

    // Called on an audio thread.

    void onAudio(const std::int16_t* samples, std::size_t frames, int,
                 std::size_t channels) override {
        if (m_heard) {
            return;
        }
        // The samples of all channels lie in one run of frames * channels values. std::abs works
        // on int here, so even -32768 has a magnitude, 32768, that does not overflow.
        const auto loudest = std::max_element(
            samples, samples + frames * channels,
            [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
        // The frame count is tested first because for an empty buffer max_element returns the end,
        // which must not be read. The exchange lets one caller through even if two buffers arrive
        // on different threads at once.
        if (frames > 0 && std::abs(*loudest) > kHeardLevel * 32768 && !m_heard.exchange(true)) {
            // The lambda copies the pointer and the peer's id instead of capturing this detector,
            // which may be gone by the time the UI thread runs it.
            postToUiThread(m_botAlive,
                           [bot = m_bot, peer = m_peer] { bot->reportFirstAudio(peer); });
        }
    }

private:
    Bot* m_bot;  // touched on the UI thread only, once the guard says it is there
    LifetimeToken::Guard m_botAlive;
    std::string m_peer;
    std::atomic<bool> m_heard = false;
};

void Bot::reportFirstAudio(const std::string& id) {
    // The call was posted from an audio thread and may arrive after the peer left. Testing
    // m_knownUsers drops it then, so m_heard does not regain an id that reportRoster has erased.
    // The insert keeps a peer with several detected tracks to one event.
    if (m_knownUsers.contains(id) && m_heard.insert(id).second) {
        emitEvent({{"event", "first-audio"}, {"peer", id}});
    }
}

void Bot::reportRoster() {
    // The first pass after a login lists everyone present in a single event and marks them known,
    // so the loop below finds nobody new among them and emits no "user-joined".
    if (m_awaitingRoster) {
        m_awaitingRoster = false;
        Json users = Json::array();
        for (const auto& [id, user] : m_calls.remoteUsers) {
            users.push_back({{"id", id}, {"username", user.name}});
            m_knownUsers.insert(id);
        }
        emitEvent({{"event", "existing-users"}, {"users", users}});
    }
    for (const auto& [id, user] : m_calls.remoteUsers) {
        if (m_knownUsers.insert(id).second) {
            emitEvent({{"event", "user-joined"}, {"id", id}, {"username", user.name}});
        }
    }
    // Looked up once per known user, so a set: the roster may be long.
    std::set<std::string> present;
    for (const auto& entry : m_calls.remoteUsers) {
        present.insert(entry.first);
    }
    for (auto it = m_knownUsers.begin(); it != m_knownUsers.end();) {
        if (present.contains(*it)) {
            ++it;
            continue;
        }
        emitEvent({{"event", "user-left"}, {"id", *it}});
        // Everything remembered under the id goes, so that a peer who comes back with it has its
        // first sound, microphone and code reported anew.
        m_heard.erase(*it);
        m_recordings.erase(*it);
        m_watched.erase(*it);
        m_requested.erase(*it);
        m_reportedMic.erase(*it);
        m_reportedCodes.erase(*it);
        // Last, because `*it` supplies the id for the erasures above. erase() returns the next
        // position, which keeps the loop valid.
        it = m_knownUsers.erase(it);
    }
}

void Bot::reportStreams() {
    for (const auto& [id, user] : m_calls.remoteUsers) {
        const auto& renderers = user.renderers;
        for (size_t index = 0; index < renderers.size(); ++index) {
            VideoRenderer* renderer = renderers[index];
            // The pointer is the identity: a renderer already in the set was handled on an earlier
            // change and must not get a second event or a second set of sinks.
            if (!m_reportedRenderers.insert(renderer).second || !renderer->stream()) {
                continue;
            }
            const auto& stream = renderer->stream();
            emitEvent({{"event", "remote-stream"},
                       {"peer", id},
                       {"stream", stream->id()},
                       {"audioTracks", stream->audioTracks().size()},
                       {"videoTracks", stream->videoTracks().size()}});
            if (const auto voices = stream->audioTracks();
                !voices.empty() && !m_listenedTracks.contains(voices.front()->id())) {
                // Listened tracks are known by track id, so a voice that turns up again under
                // another renderer gets no second detector.
                voices.front()->addAudioSink(
                    std::make_shared<FirstSoundDetector>(this, m_lifetime.guard(), id));
                m_listenedTracks[voices.front()->id()] = voices.front();
            }
            // Peer ids come from the server: only a safe one names a file.
            const auto file = m_options.recordDirectory.isEmpty()
                                  ? std::nullopt
                                  : peerRecordingFile(m_options.recordDirectory, id);
            if (file && !stream->audioTracks().empty()) {
                Recording& recording = m_recordings[id];
                // The writer belongs to the peer and not to the track: while the peer stays, a new
                // voice track is written by the same writer, into the same file.
                if (!recording.writer) {
                    recording.writer = std::make_shared<WavWriter>(*file);
                }
                recording.track = stream->audioTracks().front();
                recording.track->addAudioSink(recording.writer);
            }
            if (index == 1) {  // a watched screen
                Watched& watched = m_watched[id];
                // Assigning a fresh entry destroys the previous `counting` object, and Qt drops
                // the connections that had it as context. Frames of an earlier renderer therefore
                // no longer count, and the new screen starts at 0 frames with no first frame
                // shown.
                watched = Watched{std::make_unique<QObject>(), {}, 0, false, {}, {}, {}, {}};
                connect(renderer, &VideoRenderer::frameChanged, watched.counting.get(),
                        [this, id, renderer] {
                            // Looked up by id for each frame and not held by reference, since the
                            // entry can be erased or replaced between frames.
                            if (auto it = m_watched.find(id); it != m_watched.end()) {
                                const QImage& frame = renderer->frame();
                                // Said at once, not with the second's count: a watch's
                                // first picture, as soon as it is there.
                                if (!std::exchange(it->second.shown, true)) {
                                    emitEvent({{"event", "first-frame"},
                                               {"peer", id},
                                               {"width", frame.width()},
                                               {"height", frame.height()}});
                                }
                                ++it->second.frames;
                                const auto now = std::chrono::steady_clock::now();
                                if (const auto last = it->second.lastFrameAt) {
                                    // Keeps the longest interval between two frames since the last
                                    // report: frames at 0, 100 and 400 ms leave 300. The first
                                    // frame has no predecessor and so adds no gap.
                                    it->second.longestGap = std::max(
                                        it->second.longestGap,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            now - *last));
                                }
                                it->second.lastFrameAt = now;
                                it->second.size = frame.size();
                                it->second.latest = frame;
                                if (const auto delay = stampAgeMs(frame)) {
                                    it->second.delaysMs.push_back(*delay);
                                }
                            }
                        });
            }
        }
    }
    // Renderers that went away: forget them, and the screens they showed.
    std::erase_if(m_reportedRenderers, [&](VideoRenderer* renderer) {
        // The renderer may already be deleted, so its address is compared and not followed.
        // Forgetting it matters because a new renderer could be given the same address and would
        // then pass for one already reported.
        for (const auto& [id, user] : m_calls.remoteUsers) {
            if (std::find(user.renderers.begin(), user.renderers.end(), renderer) !=
                user.renderers.end()) {
                return false;
            }
        }
        return true;
    });
    // Erasing the entry also destroys its `counting` object and with it the connection, so a
    // screen that is gone gets no further "video" events.
    std::erase_if(m_watched, [&](const auto& entry) {
        const RemoteUser* user = m_calls.remoteUsers.get(entry.first);
        return user == nullptr || user->screen() == nullptr;
    });
    // Voices no renderer shows any more, with the detectors on them: a long call of peers
    // coming and going would otherwise keep every track it ever heard.
    std::set<std::string> shownVoices;
    for (const auto& [id, user] : m_calls.remoteUsers) {
        for (VideoRenderer* renderer : user.renderers) {
            if (renderer->stream()) {
                for (const auto& track : renderer->stream()->audioTracks()) {
                    shownVoices.insert(track->id());
                }
            }
        }
    }
    std::erase_if(m_listenedTracks,
                  [&](const auto& entry) { return !shownVoices.contains(entry.first); });
}

void Bot::reportShares() {
    for (const auto& [id, user] : m_calls.remoteUsers) {
        if (user.isSharing && m_reportedSharing.insert(id).second) {
            emitEvent({{"event", "share-status"}, {"peer", id}, {"isSharing", true}});
        }
        // The code to compare with the peer, once its handshake proved its certificate.
        if (auto& reported = m_reportedCodes[id];
            !user.verificationCode.empty() && reported != user.verificationCode) {
            // The last code is kept, not just the fact that one was told, so a code that changes
            // is reported again.
            reported = user.verificationCode;
            emitEvent({{"event", "verification"},
                       {"peer", id},
                       {"code", user.verificationCode},
                       {"fingerprint", user.fingerprint}});
        }
        // What a peer says of its microphone, as its tile would show it.
        if (const auto reported = m_reportedMic.find(id);
            reported == m_reportedMic.end() || reported->second != user.mic) {
            // Unknown is remembered but not told. A change from Unknown to Open gives muted false,
            // and one to Deafened gives both muted and deafened true, since whatever is not Open
            // counts as muted.
            m_reportedMic[id] = user.mic;
            if (user.mic != MicState::Unknown) {
                emitEvent({{"event", "mic-status"},
                           {"peer", id},
                           {"muted", user.mic != MicState::Open},
                           {"deafened", user.mic == MicState::Deafened}});
            }
        }
    }
    for (auto it = m_reportedSharing.begin(); it != m_reportedSharing.end();) {
        if (const RemoteUser* user = m_calls.remoteUsers.get(*it); user && user->isSharing) {
            ++it;
            continue;
        }
        // A peer that left altogether has had its "user-left" from reportRoster and gets no
        // "share-status" on top.
        if (m_calls.remoteUsers.contains(*it)) {
            emitEvent({{"event", "share-status"}, {"peer", *it}, {"isSharing", false}});
        }
        // With the request forgotten, watchWhatIsWanted asks again when this peer starts its next
        // share.
        m_requested.erase(*it);
        it = m_reportedSharing.erase(it);
    }
}

void Bot::watchWhatIsWanted() {
    if (!m_options.watch) {
        return;
    }
    for (const auto& [id, user] : m_calls.remoteUsers) {
        // Only once the sharer's connection carries its voice: a request that comes before
        // the connection exists finds nothing to add the screen to.
        if (!user.isSharing || user.voice() == nullptr) {
            continue;
        }
        const bool wanted =
            *m_options.watch == "all" || QString::fromStdString(user.name) == *m_options.watch;
        // One request per share: the id stays in the set until the share ends or the peer leaves.
        // The "stop-watching" command leaves it there, so the option does not bring back a screen
        // that was given up by command.
        if (wanted && m_requested.insert(id).second) {
            m_calls.requestShare(id);
        }
    }
}

// Once a report period (a second unless told otherwise): levels and round trips as the
// window shows them, each peer's path (the kind of its local candidate, and the addresses
// it goes between), how its audio arrives (packets lost, samples the receiver had to make up), how
// a screen goes out and comes in (frames each peer was sent, frames received, decoded and dropped),
// and the bytes sent and received over all connections.
QCoro::Task<> Bot::reportStatistics() {
    Json levels = Json::object();
    Json pings = Json::object();
    std::vector<std::string> ids = m_calls.remoteUsers.keys();
    // The bot's own level goes under its own id, next to those of its peers.
    if (m_calls.myId()) {
        ids.push_back(*m_calls.myId());
    }
    for (const std::string& id : ids) {
        const double level = m_calls.getAudioNotifier(id)->value().toDouble();
        levels[id] = level;
        if (const QVariant ping = m_calls.getPingNotifier(id)->value(); !ping.isNull()) {
            pings[id] = ping.toInt();
        }
    }
    // The bot may be destroyed while the reports are gathered, so the guard is taken before the
    // wait and tested after it. Levels and pings were read before the wait and so can be slightly
    // older than the rest.
    const LifetimeToken::Guard alive = m_lifetime.guard();
    const auto reports = co_await m_calls.statsReports();
    if (!alive) {
        co_return;
    }
    Json paths = Json::object();
    Json routes = Json::object();
    Json peers = Json::object();
    Json screensSent = Json::object();
    Json screensReceived = Json::object();
    double bytesSent = 0;
    double bytesReceived = 0;
    for (const auto& [id, peerReports] : reports) {
        const SelectedPair pair = selectedPair(peerReports);
        if (const Json* type =
                pair.local != nullptr ? member(*pair.local, "candidateType") : nullptr;
            type != nullptr && type->is_string()) {
            paths[id] = *type;  // "host", "srflx", "prflx" or "relay"
        }
        const auto local = endpoint(pair.local);
        const auto remote = endpoint(pair.remote);
        if (local && remote) {
            routes[id] = {{"local", *local}, {"remote", *remote}};
        }
        for (const rtc::StatsReport& report : peerReports) {
            if (report.type == "transport") {
                bytesSent += report.values.value("bytesSent", 0.0);
                bytesReceived += report.values.value("bytesReceived", 0.0);
            }
            const std::string kind = report.values.value("kind", "");
            if (report.type == "inbound-rtp" && kind == "audio") {
                // Assigned, so of several audio reports for one peer the last would stand, whereas
                // incoming video goes through addUp into one entry for the peer.
                peers[id] =
                    picked(report.values, {"packetsReceived", "packetsLost", "concealedSamples",
                                           "totalSamplesReceived", "jitterBufferDelay",
                                           "jitterBufferEmittedCount"});
            } else if (report.type == "outbound-rtp" && kind == "video") {
                screensSent[id] =
                    picked(report.values, {"framesSent", "bytesSent", "qualityLimitationReason"});
            } else if (report.type == "inbound-rtp" && kind == "video") {
                bot::addUp(
                    screensReceived[id],
                    picked(report.values, {"framesReceived", "framesDecoded", "framesDropped",
                                           "packetsLost", "nackCount", "pliCount"}));
            }
        }
    }
    emitEvent({{"event", "stats"},
               {"levels", levels},
               {"pings", pings},
               {"paths", paths},
               {"routes", routes}});
    emitEvent({{"event", "reception"}, {"peers", peers}});
    // Left out while no screen goes either way; "stats", "reception" and "traffic" are sent at
    // each report, even with empty objects or zeros.
    if (!screensSent.empty() || !screensReceived.empty()) {
        emitEvent(
            {{"event", "screen-traffic"}, {"sent", screensSent}, {"received", screensReceived}});
    }
    // Every peer connection's transport together: the bot's uplink and downlink so far.
    emitEvent({{"event", "traffic"}, {"bytesSent", bytesSent}, {"bytesReceived", bytesReceived}});
}

void Bot::reportSecond() {
    // Not waited for, so the "video" events below may come out before the statistics of the same
    // tick.
    startDetached(reportStatistics(), reportFailure);
    for (auto& [id, watched] : m_watched) {
        Json event{{"event", "video"},
                   {"peer", id},
                   {"width", std::max(0, watched.size.width())},
                   {"height", std::max(0, watched.size.height())},
                   {"frames", std::exchange(watched.frames, 0)}};
        // The longest the picture stood still as far as this second saw, a stillness still
        // going included: a screen that stops shows it growing, not nothing.
        if (const auto last = watched.lastFrameAt) {
            const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - *last);
            // With frames at 100 and 400 ms and a tick at 1000, the gap is 300 and the stillness
            // 600, so 600 is reported. lastFrameAt is kept, so without further frames the tick at
            // 2000 says 1600.
            event["longestStillMs"] =
                std::max(std::exchange(watched.longestGap, {}), still).count();
        }
        // The picture is taken out as it is measured. A period without frames therefore hands over
        // a null image, and "brightX" is left out instead of repeating the old position.
        if (const auto bright = brightMiddle(std::exchange(watched.latest, {}))) {
            event["brightX"] = *bright;
        }
        if (auto delays = std::exchange(watched.delaysMs, {}); !delays.empty()) {
            // Puts just the middle element in its sorted place, which is all a median needs. With
            // an even count it is the upper of the two middle ones: 40, 10, 30, 20 gives 30.
            std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
            event["delayMs"] = delays[delays.size() / 2];  // median of the second
        }
        emitEvent(std::move(event));
    }
}

QCoro::Task<> Bot::share(ScreenConfig config) {
    const LifetimeToken::Guard alive = m_lifetime.guard();
    const auto sources = co_await m_calls.getDesktopSources();
    if (!alive) {
        co_return;
    }
    const auto screen = std::find_if(sources.begin(), sources.end(), [](const auto& source) {
        return source.kind == rtc::DesktopSource::Kind::Screen;
    });
    // The first source of kind Screen is taken, other kinds are passed over, and without one the
    // test pattern stands in, so a share can be tried on a machine with no display.
    const std::string sourceId = screen != sources.end() ? screen->id : rtc::kTestPatternSource;
    const char* what = screen == sources.end()                ? "test-pattern"
                       : sourceId == rtc::kPortalScreenSource ? "portal"
                                                              : "display";
    // Emitted before the share is started, so it names what was chosen and does not say that the
    // share succeeded.
    emitEvent({{"event", "sharing"},
               {"source", sourceId},
               {"what", what},
               {"width", config.width},
               {"height", config.height},
               {"frameRate", config.frameRate}});
    co_await m_calls.startScreenShare(sourceId, config, m_options.shareBitrateKbps);
}

// From the first device command on, every change of the devices or the choices is an event.
void Bot::watchDevices() {
    // The exchange makes the connection once; a second one would emit each change twice. The first
    // call also reports the present state, which no change would announce.
    if (!std::exchange(m_watchingDevices, true)) {
        connect(&m_calls.audioDevices(), &AudioDevices::changed, this, &Bot::reportDevices);
        reportDevices();
    }
}

void Bot::reportDevices() {
    const AudioDevices& devices = m_calls.audioDevices();
    const auto listed = [](const std::vector<audio::AudioDevice>& entries) {
        Json list = Json::array();
        for (const auto& device : entries) {
            list.push_back({{"id", device.id}, {"name", device.name}});
        }
        return list;
    };
    emitEvent({{"event", "devices"},
               {"inputs", listed(devices.devices().inputs)},
               {"outputs", listed(devices.devices().outputs)},
               {"input", devices.input()},
               {"output", devices.output()},
               {"notice", devices.notice()}});
}

void Bot::readCommand() {
    char buffer[4096];
    // One read for each activation: a second could block the UI thread when nothing more is
    // waiting, and the notifier fires again if something is.
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        // At end of file the descriptor stays readable, so an enabled notifier would fire without
        // end.
        m_stdin.setEnabled(false);  // stdin closed: keep running until told otherwise
        return;
    }
    // A read can end in the middle of a line: "mic o" followed by "ff\n" still makes one command.
    // Text without a newline waits here and is not run.
    m_pendingInput.append(buffer, count);
    qsizetype newline = 0;
    while ((newline = m_pendingInput.indexOf('\n')) >= 0) {
        const QByteArray line = m_pendingInput.left(newline);
        m_pendingInput.remove(0, newline + 1);
        // The rest of the line as it came, bytes that are no UTF-8 included: the chat judges it.
        static const QByteArray kSay("say ");
        // Matched on the raw bytes with the blank included, so spaces within the text survive. A
        // bare "say", or one with a blank before it, goes to runCommand and is answered as a bad
        // command.
        if (line.startsWith(kSay)) {
            m_calls.chat().send(line.mid(kSay.size()).toStdString());
            continue;
        }
        runCommand(QString::fromUtf8(line).split(' ', Qt::SkipEmptyParts));
    }
}

void Bot::runCommand(const QStringList& words) {
    // value() gives an empty string for a missing word, so these can be read before the number of
    // words is checked. An empty line thus ends up as a bad command too.
    const QString command = words.value(0);
    const std::string peer = words.value(1).toStdString();
    bool numberOk = false;
    const double volume = words.value(2).toDouble(&numberOk);
    if (command == "mic" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        // The manager offers a toggle while the command names a state, so it is toggled only when
        // the two differ: "mic on" while muted compares true with false and toggles, and a
        // repeated "mic on" does nothing.
        if (m_calls.isMuted() != (words[1] == "off")) {
            m_calls.toggleMic();
        }
    } else if (command == "deafen" && words.size() == 2 &&
               (words[1] == "on" || words[1] == "off")) {
        if (m_calls.isDeafened() != (words[1] == "on")) {
            m_calls.toggleDeafen();
        }
    } else if ((command == "mute" || command == "unmute") && words.size() == 2) {
        m_calls.setMute(peer, command == "mute");
    } else if (command == "volume" && words.size() == 3 && numberOk && volume >= 0 && volume <= 1) {
        m_calls.setVolume(peer, volume);
    } else if (command == "share" && words.size() == 2 && parseShare(words[1])) {
        // The condition parsed the same text successfully, so this second parse has a value to
        // dereference.
        startDetached(share(*parseShare(words[1])), reportFailure);
    } else if (command == "stop-share" && words.size() == 1) {
        m_calls.stopScreenShare();
    } else if (command == "watch" && words.size() == 2) {
        m_calls.requestShare(peer);
    } else if (command == "stop-watching" && words.size() == 2) {
        m_calls.stopWatching(peer);
    } else if (command == "devices" && words.size() == 1) {
        watchDevices();
    } else if ((command == "input" || command == "output") && words.size() == 2) {
        // Called before the choice is made, so the connection is already in place for any change
        // the choice brings about.
        watchDevices();
        const QString id = words[1] == "default" ? QString() : words[1];
        if (command == "input") {
            m_calls.audioDevices().chooseInput(id);
        } else {
            m_calls.audioDevices().chooseOutput(id);
        }
    } else if (command == "leave" && words.size() == 1) {
        leave();
    } else {
        // Wrong word counts, unreadable numbers and values out of range, such as a volume of 1.5,
        // end here as well as unknown names. The message goes to stderr so that stdout carries
        // events alone, and the bot runs on.
        std::fprintf(
            stderr,
            "talvoro-bot: bad command \"%s\"; commands: mic on|off, deafen on|off, mute PEER_ID, "
            "unmute PEER_ID, "
            "volume PEER_ID 0.0-1.0, share WIDTHxHEIGHT@FPS, stop-share, watch PEER_ID, "
            "stop-watching PEER_ID, devices, input DEVICE|default, output DEVICE|default, "
            "say TEXT, leave\n",
            qPrintable(words.join(' ')));
    }
}

}  // namespace talvoro::bot
