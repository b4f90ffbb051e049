#include "server/ice_servers.h"

#include <QFile>
#include <QMessageAuthenticationCode>

#include "server/first_line.h"

namespace talvoro::server {

namespace {

Json urlArray(const QStringList& urls) {
    Json array = Json::array();
    for (const QString& url : urls) {
        array.push_back(url.toStdString());
    }
    return array;
}

}  // namespace

std::optional<IceServers> IceServers::make(const QStringList& urls,
                                           std::optional<QByteArray> turnSecret,
                                           std::chrono::seconds lifetime, QString& error) {
    IceServers servers;
    // Every login carries them all: a few servers are plenty, and the login stays small.
    if (urls.size() > kMaxUrls) {
        error = QString("--ice-server: at most %1 URLs").arg(kMaxUrls);
        return std::nullopt;
    }
    for (const QString& url : urls) {
        if (url.size() > kMaxUrlLength) {
            error = QString("--ice-server: a URL of at most %1 characters").arg(kMaxUrlLength);
            return std::nullopt;
        }
        // The schemes are matched in lower case only, so "TURN:host" ends in the error below.
        // Within each list the order given is kept.
        if (url.startsWith("stun:") || url.startsWith("stuns:")) {
            servers.m_stun << url;
        } else if (url.startsWith("turn:") || url.startsWith("turns:")) {
            servers.m_turn << url;
        } else {
            error = "--ice-server \"" + url + "\" is no stun:, stuns:, turn: or turns: URL";
            return std::nullopt;
        }
    }
    // A TURN server asks for credentials, and a secret without a TURN server to use it on is
    // a mistake in the settings.
    if (!servers.m_turn.isEmpty() && !turnSecret) {
        error = "--ice-server turn: and turns: URLs need a --turn-secret-file";
        return std::nullopt;
    }
    if (turnSecret && servers.m_turn.isEmpty()) {
        error = "--turn-secret-file needs a turn: or turns: --ice-server";
        return std::nullopt;
    }
    // An empty secret is stored only when there are no TURN URLs or an empty one was passed in; in
    // the first case forUser does not use it.
    servers.m_secret = turnSecret.value_or(QByteArray());
    servers.m_lifetime = lifetime;
    return servers;
}

std::optional<QByteArray> IceServers::readSecret(const QString& path, QString& error) {
    // Whoever reads it can make credentials for the relay.
    return readSecretLine(path, "secret", error);
}

std::chrono::milliseconds IceServers::renewalPeriod() const {
    if (m_turn.isEmpty()) {
        return std::chrono::milliseconds(0);
    }
    // A sixth of the lifetime before expiry (ten minutes of an hour): time enough for a
    // renewal held up by a slow link, and for the client to gather with it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_lifetime) * 5 / 6;
}

Json IceServers::forUser(const std::string& id, std::chrono::system_clock::time_point now) const {
    Json servers = Json::array();
    if (!m_stun.isEmpty()) {
        servers.push_back(Json{{"urls", urlArray(m_stun)}});
    }
    if (!m_turn.isEmpty()) {
        // The expiry is in whole seconds since the epoch: at 1000000 with a lifetime of 86400,
        // user "7" gets the username "1086400:7".
        const auto expiry =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + m_lifetime;
        const QByteArray username = QByteArray::number(static_cast<qint64>(expiry.count())) + ':' +
                                    QByteArray::fromStdString(id);
        // An HMAC over the username, keyed with the secret. The TURN server repeats the
        // computation from the username it is sent, so a client cannot change the expiry or the id
        // without spoiling the credential.
        const QByteArray credential =
            QMessageAuthenticationCode::hash(username, m_secret, QCryptographicHash::Sha1)
                .toBase64();
        servers.push_back(Json{{"urls", urlArray(m_turn)},
                               {"username", username.toStdString()},
                               {"credential", credential.toStdString()}});
    }
    return servers;
}

}  // namespace talvoro::server
