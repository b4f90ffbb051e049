// The STUN and TURN servers every login is told of, in the form browsers take. TURN entries
// carry credentials that expire, derived from a secret shared with the TURN server (coturn's
// use-auth-secret): a client can relay through it for a while, and the secret itself never
// leaves this process.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"

namespace talvoro::server {

class IceServers {
public:
    static constexpr int kMaxUrls = 16;
    static constexpr int kMaxUrlLength = 512;

    IceServers() = default;
    // Checks that every URL is a stun:, stuns:, turn: or turns: one, and that TURN URLs and a
    // secret come together; none, with `error` set, otherwise. `lifetime` is above 0.
    static std::optional<IceServers> make(const QStringList& urls,
                                          std::optional<QByteArray> turnSecret,
                                          std::chrono::seconds lifetime, QString& error);
    // The TURN secret from the first line of a file that other users cannot read.
    static std::optional<QByteArray> readSecret(const QString& path, QString& error);

    [[nodiscard]] bool empty() const { return m_stun.isEmpty() && m_turn.isEmpty(); }
    [[nodiscard]] int stunCount() const { return static_cast<int>(m_stun.size()); }
    [[nodiscard]] int turnCount() const { return static_cast<int>(m_turn.size()); }
    // How often a member who stays is sent fresh TURN credentials: well before the last ones
    // expire. Zero without TURN servers, whose credentials never expire.
    [[nodiscard]] std::chrono::milliseconds renewalPeriod() const;
    // The "iceServers" of a login-success for the user `id`: TURN credentials good until
    // `now` plus the lifetime.
    [[nodiscard]] Json forUser(const std::string& id,
                               std::chrono::system_clock::time_point now) const;

private:
    QStringList m_stun;
    QStringList m_turn;
    QByteArray m_secret;
    std::chrono::seconds m_lifetime{0};
};

}  // namespace talvoro::server
