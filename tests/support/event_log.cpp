/*
 * Turns a byte stream into a list of JSON events and lets tests wait on that list. Output is cut
 * into lines, each line is parsed, and objects are appended to m_events in order of arrival. The
 * waits search the list again at each poll while the event loop runs, which is what lets new
 * events in.
 */
#include "event_log.h"

#include <QTest>

namespace talvoro::testing {

void EventLog::addOutput(const QByteArray& output) {
    m_partial += output;
    qsizetype newline = 0;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        // With one whole line and half of another, the first is added now and the half stays in
        // m_partial until its newline comes.
        addLine(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
}

void EventLog::addLine(const QByteArray& line) {
    // The last argument turns exceptions off: bad input gives a discarded value, which is not an
    // object.
    Json event = Json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
    if (!event.is_object()) {
        qWarning("not a JSON event: %s", line.constData());
        return;
    }
    m_events.push_back(std::move(event));
}

Json EventLog::waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs) {
    return waitFor(wanted, timeoutMs, 0);
}

Json EventLog::waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs, size_t from) {
    // An index equal to the current size is valid, and waits for events still to come.
    Json found;  // stays null when nothing matches in time
    (void)QTest::qWaitFor(
        [&] {
            // By index: events arrive while the wait runs, and may move the vector.
            for (size_t i = from; i < m_events.size(); ++i) {
                if (wanted(m_events[i])) {
                    found = m_events[i];
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

Json EventLog::waitForEvent(const std::string& event, int timeoutMs) {
    return waitFor([&](const Json& e) { return e["event"] == event; }, timeoutMs);
}

bool EventLog::waitForRemoteStreams(int count, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            std::vector<std::string> peers;
            // Recounted at each poll: streams from a, a and b make two peers.
            for (const Json& event : events("remote-stream")) {
                const std::string peer = event["peer"];
                if (std::find(peers.begin(), peers.end(), peer) == peers.end()) {
                    peers.push_back(peer);
                }
            }
            return static_cast<int>(peers.size()) >= count;
        },
        timeoutMs);
}

std::vector<Json> EventLog::events(const std::string& event) const {
    std::vector<Json> result;
    for (const Json& e : m_events) {
        // An event without this key is treated as having an empty name.
        if (e.value("event", "") == event) {
            result.push_back(e);
        }
    }
    return result;
}

std::string EventLog::id() const {
    const auto logins = events("login-success");
    return logins.empty() ? std::string() : logins.front().value("id", "");
}

}  // namespace talvoro::testing
