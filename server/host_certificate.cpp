/*
 * Loads a server's certificate from a directory, making it first if need be, and lists the
 * addresses at which other machines reach the server. What is on disk decides whether a pair is
 * made, so a later start finds the one made earlier. The address list leans on isThisMachine to
 * leave out loopback.
 */
#include "server/host_certificate.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>

#include "server/certificate.h"
#include "server/tls_settings.h"

namespace talvoro::server {

std::optional<QSslConfiguration> hostCertificate(const QString& directory, bool& made,
                                                 QString& error) {
    const QDir dir(directory);
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    const bool haveCert = QFileInfo::exists(cert);
    if (haveCert != QFileInfo::exists(key)) {
        error = QString(
                    "%1 holds only one of cert.pem and key.pem; move it away to have both "
                    "made anew")
                    .arg(directory);
        return std::nullopt;
    }
    // Set before the attempt, so `made` counts only when a configuration comes back.
    made = !haveCert;
    if (made && !generateCertificate(directory, error)) {
        return std::nullopt;
    }
    return loadTls(cert, key, error);
}

bool isThisMachine(const QHostAddress& address) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4).isLoopback() : address.isLoopback();
}

QStringList addressesForOthers(const QHostAddress& address, quint16 port) {
    const bool all =
        address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress::AnyIPv6;
    const QList<QHostAddress> candidates =
        all ? QNetworkInterface::allAddresses() : QList<QHostAddress>{address};
    QStringList reached;
    for (const QHostAddress& candidate : candidates) {
        if (isThisMachine(candidate) || candidate.isLinkLocal() ||
            (address == QHostAddress(QHostAddress::AnyIPv4) &&
             candidate.protocol() != QAbstractSocket::IPv4Protocol)) {
            continue;
        }
        // Brackets keep the colons of an IPv6 address apart from the one before the port.
        const QString host = candidate.protocol() == QAbstractSocket::IPv6Protocol
                                 ? "[" + candidate.toString() + "]"
                                 : candidate.toString();
        reached << QString("%1:%2").arg(host).arg(port);
    }
    return reached;
}

}  // namespace talvoro::server
