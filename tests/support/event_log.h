// JSON events of a child process as they arrive, one per line, with waits on them.
#pragma once

#include <QByteArray>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace talvoro::testing {

class EventLog {
public:
    // Adds what a process wrote: whole lines now, the rest with what follows.
    void addOutput(const QByteArray& output);
    // Adds one line; lines that are not a JSON object are reported and skipped.
    void addLine(const QByteArray& line);

    // Waits for the first event matching `wanted` (already received ones count); null on timeout.
    Json waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs = 10000);
    // The same among the events from index `from` on (see size()): what came after a step.
    Json waitFor(const std::function<bool(const Json&)>& wanted, int timeoutMs, size_t from);
    // The events received so far, all kinds.
    [[nodiscard]] size_t size() const { return m_events.size(); }
    [[nodiscard]] const std::vector<Json>& all() const { return m_events; }
    Json waitForEvent(const std::string& event, int timeoutMs = 10000);
    // Waits until "remote-stream" events name `count` different peers.
    bool waitForRemoteStreams(int count, int timeoutMs = 10000);
    [[nodiscard]] std::vector<Json> events(const std::string& event) const;
    // The id that the first "login-success" gave; empty before it.
    [[nodiscard]] std::string id() const;

private:
    std::vector<Json> m_events;
    QByteArray m_partial;
};

}  // namespace talvoro::testing
