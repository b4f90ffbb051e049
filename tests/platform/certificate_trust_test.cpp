// Trust on first use at the channel: fingerprints in the form people compare, the decision
// against the pinned certificate, and a TLS server on loopback whose certificate the channel
// takes, asks about or refuses.
#include <QSslConfiguration>
#include <QSslKey>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <vector>

#include "platform/certificate_trust.h"
#include "platform/websocket_channel.h"

using namespace talvoro;

namespace {

// Self-signed, made once with openssl for these tests (EC P-256, valid for a century).
constexpr const char* kSelfSigned = R"(-----BEGIN CERTIFICATE-----
MIIBhjCCASugAwIBAgIUbej6zztNOaA4IgWbCrNdCG02bcEwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMdGFsdm9ybyB0ZXN0MCAXDTI2MTIxODE2MjczMVoYDzIxMjYx
MTI0MTYyNzMxWjAXMRUwEwYDVQQDDAx0YWx2b3JvIHRlc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAASEZfU7J/Q8mkJXwxgnABADETYHpSbdH5nvnbNtkjdCQMZr
rm9cm4wmSdSJzfcpehPFCHVXbx5oDjnl7ZKvPtDco1MwUTAdBgNVHQ4EFgQUPXL4
+zqOFpXD3Y/FsB4dqlwPkQAwHwYDVR0jBBgwFoAUPXL4+zqOFpXD3Y/FsB4dqlwP
kQAwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAilrZB9dtcEf4
beyx+fWf5rOt8VSDmQp/BTt7sAj358MCIQDmfKM1qmJv8ynHBkruEcIZ565Hzv/F
seUILa5NFmE7qg==
-----END CERTIFICATE-----
)";
constexpr const char* kSelfSignedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgJDXd5vzvDhE/PiMg
d4E+NxES6TL98o+UYrmjYR+arxyhRANCAASEZfU7J/Q8mkJXwxgnABADETYHpSbd
H5nvnbNtkjdCQMZrrm9cm4wmSdSJzfcpehPFCHVXbx5oDjnl7ZKvPtDc
-----END PRIVATE KEY-----
)";
// What `openssl x509 -noout -fingerprint -sha256` prints for it.
constexpr const char* kSelfSignedFingerprint =
    "C2:C4:65:23:A9:92:C1:58:0A:52:3E:79:4A:CC:40:5E:70:1A:30:A9:EF:57:F5:A1:50:C6:A2:81:31:DB:"
    "F7:A0";

// An authority of the tests' own, and a certificate for 127.0.0.1 that it signed.
constexpr const char* kAuthority = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAT+gAwIBAgIUTVyU0IMaeb2vYZZaDkV3QU6T14gwCgYIKoZIzj0EAwIw
ITEfMB0GA1UEAwwWdGFsdm9ybyB0ZXN0IGF1dGhvcml0eTAgFw0yNjEyMTgxNjI3
NDJaGA8yMTI2MTEyNDE2Mjc0MlowITEfMB0GA1UEAwwWdGFsdm9ybyB0ZXN0IGF1
dGhvcml0eTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKsfAJ1mtQNz6CEf6FaV
h+aZc4iL7U2Dj9bU85ffaC9DeeNsEO0wFWrG6qDCo6Ispq1YudQg+LIrLj5R3Ype
s62jUzBRMB0GA1UdDgQWBBSUqE3zrP+0+5mAAvrjLWr1Z6KKyTAfBgNVHSMEGDAW
gBSUqE3zrP+0+5mAAvrjLWr1Z6KKyTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49
BAMCA0kAMEYCIQDegFk9+gNTlnJSwvjEFf+FhVrBolc8h1PiaMk8dTcEhwIhAM5N
/TN6oeMr1ImARVBeHOdcL7k/Hci39dV5JajMYBvj
-----END CERTIFICATE-----
)";
constexpr const char* kSigned = R"(-----BEGIN CERTIFICATE-----
MIIBmDCCAT2gAwIBAgIUJkDpk6LdykzlPacYI9Hh4eJu/mswCgYIKoZIzj0EAwIw
ITEfMB0GA1UEAwwWdGFsdm9ybyB0ZXN0IGF1dGhvcml0eTAgFw0yNjEyMTgxNjI3
NDJaGA8yMTI2MTEyNDE2Mjc0MlowFDESMBAGA1UEAwwJMTI3LjAuMC4xMFkwEwYH
KoZIzj0CAQYIKoZIzj0DAQcDQgAEv79NZFbgZs4Knoq7uk0fT9gdiT3yaU1fwZRD
XatKX7M8BNlD8bece/JteeGhsbZsu9d6bDhOSInLHDTOTDoda6NeMFwwDwYDVR0R
BAgwBocEfwAAATAJBgNVHRMEAjAAMB0GA1UdDgQWBBRxkEZVMgbYmu3+s8sHWnA2
8OqEbDAfBgNVHSMEGDAWgBSUqE3zrP+0+5mAAvrjLWr1Z6KKyTAKBggqhkjOPQQD
AgNJADBGAiEAne4vpJkgOCHliErDW2LvNzHjDXSBX/JqQshvkrrfxQ4CIQD/xLjr
zuePi2eM2VlNWNvVyParwYkz2mJeeuG1MZYX6A==
-----END CERTIFICATE-----
)";
constexpr const char* kSignedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbZmXN/JllH+qFaMG
9a5rStURFOuruAtnA7r+d1170BehRANCAAS/v01kVuBmzgqeiru6TR9P2B2JPfJp
TV/BlENdq0pfszwE2UPxt5x78m154aGxtmy713psOE5IicscNM5MOh1r
-----END PRIVATE KEY-----
)";
constexpr const char* kSignedFingerprint =
    "D6:23:C3:A2:DF:3B:04:C3:CB:1E:F8:37:A6:CD:98:0F:BD:3C:5A:30:B9:4C:9F:CC:CA:AA:DC:02:78:5C:"
    "60:F6";
constexpr const char* kAuthorityFingerprint =
    "91:D0:18:CB:D1:72:C0:7D:A2:AF:5F:68:35:7D:E8:C1:56:95:AE:AF:D8:E9:43:7B:BB:02:37:5C:8B:E5:"
    "19:00";

QSslCertificate certificate(const char* pem) {
    return QSslCertificate(QByteArray(pem), QSsl::Pem);
}

// A WebSocket server on loopback that serves TLS with the given certificate and keeps
// what it receives.
class TlsServer {
public:
    TlsServer(const char* certificatePem, const char* keyPem)
        : m_server("test", QWebSocketServer::SecureMode) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate(certificatePem));
        configuration.setPrivateKey(QSslKey(QByteArray(keyPem), QSsl::Ec));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                m_sockets.emplace_back(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [this](const QString& text) { received.append(text); });
            }
        });
        // Handshakes that fail on the client's side end here as errors; they are expected.
        QObject::connect(&m_server, &QWebSocketServer::peerVerifyError, [](const QSslError&) {});
        QObject::connect(&m_server, &QWebSocketServer::sslErrors, [](const QList<QSslError>&) {});
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
    }
    [[nodiscard]] QUrl url() const {
        return QUrl(QString("wss://127.0.0.1:%1/ws").arg(m_server.serverPort()));
    }
    [[nodiscard]] int connections() const { return int(m_sockets.size()); }
    QStringList received;

private:
    QWebSocketServer m_server;
    std::vector<std::unique_ptr<QWebSocket>> m_sockets;
};

// What a channel reported, in order.
struct Reports {
    explicit Reports(WebSocketChannel& channel) {
        QObject::connect(&channel, &WebSocketChannel::untrustedCertificate,
                         [this](const UntrustedCertificate& certificate) {
                             events.append("untrusted");
                             untrusted = certificate;
                         });
        QObject::connect(&channel, &WebSocketChannel::error,
                         [this](const QString&) { events.append("error"); });
        QObject::connect(&channel, &WebSocketChannel::ended, [this] { events.append("ended"); });
    }
    QStringList events;
    std::optional<UntrustedCertificate> untrusted;
};

}  // namespace

class CertificateTrustTest : public QObject {
    Q_OBJECT
private slots:
    void fingerprintIsTheSha256OfTheDerInColonSeparatedHex_data() {
        QTest::addColumn<QByteArray>("pem");
        QTest::addColumn<QString>("fingerprint");
        QTest::newRow("self-signed") << QByteArray(kSelfSigned) << kSelfSignedFingerprint;
        QTest::newRow("signed by an authority") << QByteArray(kSigned) << kSignedFingerprint;
        QTest::newRow("the authority") << QByteArray(kAuthority) << kAuthorityFingerprint;
    }
    void fingerprintIsTheSha256OfTheDerInColonSeparatedHex() {
        QFETCH(QByteArray, pem);
        QFETCH(QString, fingerprint);
        QCOMPARE(certificateFingerprint(QSslCertificate(pem, QSsl::Pem)), fingerprint);
    }

    void typedFingerprintsAreNormalized_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("normalized");  // empty: refused
        const QString canonical = kSelfSignedFingerprint;
        QTest::newRow("as printed") << canonical << canonical;
        QTest::newRow("lower case") << canonical.toLower() << canonical;
        QTest::newRow("without colons") << QString(canonical).remove(':') << canonical;
        QTest::newRow("spaces around") << " " + canonical + "\n" << canonical;
        QTest::newRow("one pair short") << canonical.left(canonical.size() - 3) << "";
        QTest::newRow("one pair more") << canonical + ":00"
                                       << "";
        QTest::newRow("not hex") << QString(canonical).replace(0, 2, "ZZ") << "";
        QTest::newRow("dashes") << QString(canonical).replace(':', '-') << "";
        QTest::newRow("colons in odd places") << "C2C4:65" + canonical.mid(7) << "";
        QTest::newRow("SHA-1 length") << canonical.left(59) << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void typedFingerprintsAreNormalized() {
        QFETCH(QString, typed);
        QFETCH(QString, normalized);
        QCOMPARE(normalizedFingerprint(typed).value_or(QString()), normalized);
    }

    void certificatesArePinnedByHostAndPort_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("address");
        QTest::newRow("default port") << "wss://talk.example.org/ws"
                                      << "talk.example.org:443";
        QTest::newRow("own port") << "wss://talk.example.org:8443/ws"
                                  << "talk.example.org:8443";
        QTest::newRow("case folded") << "wss://Talk.Example.ORG:8443/ws"
                                     << "talk.example.org:8443";
        QTest::newRow("IPv4") << "wss://192.168.1.10:8080/ws"
                              << "192.168.1.10:8080";
        QTest::newRow("IPv6") << "wss://[fd00::1]:8443/ws"
                              << "[fd00::1]:8443";
        QTest::newRow("plain") << "ws://localhost/ws"
                               << "localhost:80";
    }
    void certificatesArePinnedByHostAndPort() {
        QFETCH(QString, url);
        QFETCH(QString, address);
        QCOMPARE(certificateAddress(QUrl(url)), address);
    }

    void decisionFollowsThePin_data() {
        QTest::addColumn<QString>("pinned");  // empty: none
        QTest::addColumn<int>("decision");
        QTest::newRow("unknown address") << "" << int(TrustDecision::Ask);
        QTest::newRow("the pinned certificate")
            << kSelfSignedFingerprint << int(TrustDecision::Accept);
        QTest::newRow("another certificate") << kSignedFingerprint << int(TrustDecision::Refuse);
    }
    void decisionFollowsThePin() {
        QFETCH(QString, pinned);
        QFETCH(int, decision);
        const std::optional<QString> pin = pinned.isEmpty() ? std::nullopt : std::optional(pinned);
        QCOMPARE(int(decideTrust(pin, kSelfSignedFingerprint)), decision);
    }

    // The channel at a server whose certificate no authority signed: without a pin it
    // reports the certificate and ends before any text goes out; with the pinned one it
    // connects; with another pinned it reports the change.
    void channelTakesOnlyThePinnedCertificate_data() {
        QTest::addColumn<QString>("pinned");  // empty: none
        QTest::addColumn<bool>("connects");
        QTest::newRow("nothing pinned") << "" << false;
        QTest::newRow("this certificate pinned") << kSelfSignedFingerprint << true;
        QTest::newRow("another certificate pinned") << kSignedFingerprint << false;
    }
    void channelTakesOnlyThePinnedCertificate() {
        QFETCH(QString, pinned);
        QFETCH(bool, connects);
        TlsServer server(kSelfSigned, kSelfSignedKey);
        const std::optional<QString> pin = pinned.isEmpty() ? std::nullopt : std::optional(pinned);
        WebSocketChannel channel(server.url(),
                                 pin ? std::optional(CertificatePin{*pin}) : std::nullopt);
        Reports reports(channel);
        channel.add("hello");
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(server.received, QStringList{"hello"}, 10000);
            QCOMPARE(reports.events, QStringList());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(reports.events, (QStringList{"untrusted", "error", "ended"}),
                                  10000);
        QVERIFY(reports.untrusted);
        QCOMPARE(reports.untrusted->fingerprint, kSelfSignedFingerprint);
        QCOMPARE(reports.untrusted->address,
                 server.url().host() + ":" + QString::number(server.url().port()));
        QCOMPARE(reports.untrusted->pinned, pin);
        QCOMPARE(reports.untrusted->changed(), pin.has_value());
        QVERIFY(!reports.untrusted->problem.isEmpty());
        QVERIFY(server.received.isEmpty());
    }

    // A certificate for the address that a known authority signed goes through without a
    // question, unless an exclusive pin names another; without the authority it is the one
    // presented (not its authority) that is asked about.
    void authoritySignedCertificatesNeedNoQuestion_data() {
        QTest::addColumn<bool>("authorityKnown");
        QTest::addColumn<QString>("exclusivePin");  // empty: none
        QTest::addColumn<bool>("connects");
        QTest::newRow("authority known") << true << "" << true;
        QTest::newRow("authority unknown") << false << "" << false;
        QTest::newRow("exclusive pin of this one") << true << kSignedFingerprint << true;
        QTest::newRow("exclusive pin of another") << true << kSelfSignedFingerprint << false;
        QTest::newRow("exclusive pin of its authority") << true << kAuthorityFingerprint << false;
    }
    void authoritySignedCertificatesNeedNoQuestion() {
        QFETCH(bool, authorityKnown);
        QFETCH(QString, exclusivePin);
        QFETCH(bool, connects);
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        if (authorityKnown) {
            QSslConfiguration withAuthority = original;
            withAuthority.addCaCertificate(certificate(kAuthority));
            QSslConfiguration::setDefaultConfiguration(withAuthority);
        }
        TlsServer server(kSigned, kSignedKey);
        const std::optional<CertificatePin> pin =
            exclusivePin.isEmpty() ? std::nullopt
                                   : std::optional(CertificatePin{exclusivePin, true});
        WebSocketChannel channel(server.url(), pin);
        QSslConfiguration::setDefaultConfiguration(original);
        Reports reports(channel);
        channel.add("hello");
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(server.received, QStringList{"hello"}, 10000);
            QCOMPARE(reports.events, QStringList());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(reports.events, (QStringList{"untrusted", "error", "ended"}),
                                  10000);
        QCOMPARE(reports.untrusted->fingerprint, kSignedFingerprint);
        QCOMPARE(reports.untrusted->changed(), !exclusivePin.isEmpty());
        // Refused before the held text: whatever it carries never reaches that server.
        QVERIFY(server.received.isEmpty());
    }

    // Whoever hears of the certificate may close the channel there and then, as the
    // signaling service does when it stops: no further event, no crash.
    void closingFromTheReportEndsQuietly() {
        TlsServer server(kSelfSigned, kSelfSignedKey);
        auto* channel = new WebSocketChannel(server.url());
        QStringList events;
        connect(channel, &WebSocketChannel::untrustedCertificate, channel,
                [&events, channel](const UntrustedCertificate&) {
                    events.append("untrusted");
                    channel->close();
                    channel->deleteLater();
                });
        connect(channel, &WebSocketChannel::error, [&events] { events.append("error"); });
        connect(channel, &WebSocketChannel::ended, [&events] { events.append("ended"); });
        QPointer<WebSocketChannel> alive(channel);
        QTRY_VERIFY_WITH_TIMEOUT(!alive, 10000);
        QCOMPARE(events, (QStringList{"untrusted", "error", "ended"}));
    }
};

QTEST_GUILESS_MAIN(CertificateTrustTest)
#include "certificate_trust_test.moc"
