// A connection as the server's rules see it, driven in-process, so that a test says when
// each message arrives and reads what the server sent it.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/dispatcher.h"

namespace talvoro::testing {

class RecordingClient : public server::Client {
public:
    void send(const std::string& text) override { received.push_back(Json::parse(text)); }
    void close() override { closed = true; }
    [[nodiscard]] QString name() const override { return QString::fromStdString(id); }

    std::vector<Json> received;
    bool closed = false;
};

}  // namespace talvoro::testing
