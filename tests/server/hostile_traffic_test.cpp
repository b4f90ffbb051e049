// talvoro-server under traffic meant to hurt it or its members: floods of offers at one
// member, pings from a client that does not read, handshakes and fragmented messages that
// never end, password guesses from many addresses of one network, and connections the
// server ends itself. Also the self-signed certificate it makes for a host.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "bare_websocket.h"
#include "json_compare.h"
#include "server_clients.h"
#include "server_process.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// An offer as a browser makes one for a call of 64 media sections: some 27 KB.
Json bigOffer(const std::string& targetId, int serial) {
    std::string sdp = "v=0\r\no=- " + std::to_string(serial) + " 2 IN IP4 127.0.0.1\r\ns=-\r\n";
    for (int section = 0; section < 64; ++section) {
        sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" +
               std::to_string(section) +
               "\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
               "a=fingerprint:sha-256 " +
               std::string(95, 'F') +
               "\r\na=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\n"
               "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
               "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n";
    }
    return Json{
        {"type", "offer"}, {"targetId", targetId}, {"payload", {{"sdp", sdp}, {"type", "offer"}}}};
}

// Writes `total` bytes made by `chunk` to each socket as fast as each takes them, until
// all is written or the server has closed them; false when that takes longer than
// `timeoutMs`. The test never holds more than a little of it at once.
bool feed(const std::vector<QTcpSocket*>& sockets, qint64 total,
          const std::function<QByteArray(qint64 offset)>& chunk, int timeoutMs) {
    std::vector<qint64> written(sockets.size(), 0);
    return QTest::qWaitFor(
        [&] {
            bool done = true;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                QTcpSocket* socket = sockets[i];
                if (socket->state() != QAbstractSocket::ConnectedState || written[i] >= total) {
                    continue;
                }
                done = false;
                if (socket->bytesToWrite() < 128 * 1024) {
                    const QByteArray data = chunk(written[i]);
                    socket->write(data);
                    written[i] += data.size();
                }
            }
            return done;
        },
        timeoutMs);
}

bool allClosed(const std::vector<QTcpSocket*>& sockets) {
    return std::none_of(sockets.begin(), sockets.end(), [](QTcpSocket* socket) {
        return socket->state() == QAbstractSocket::ConnectedState;
    });
}

// Adds `addresses` to the loopback interface of the network namespace the tests run in;
// elsewhere the case cannot run, and fails.
bool addLoopbackAddresses(const QStringList& addresses, QString& error) {
    if (qEnvironmentVariable("TALVORO_ISOLATED") != "1" || ::geteuid() != 0) {
        error = "needs root in the network namespace of scripts/test-environment";
        return false;
    }
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start("ip", {"-batch", "-"});
    for (const QString& address : addresses) {
        ip.write(QString("addr replace %1 dev lo%2\n")
                     .arg(address, address.contains(':') ? " nodad" : "")
                     .toUtf8());
    }
    ip.closeWriteChannel();
    if (!ip.waitForFinished(30000) || ip.exitCode() != 0) {
        error = "ip: " + QString::fromUtf8(ip.readAll());
        return false;
    }
    return true;
}

}  // namespace

class HostileTrafficTest : public QObject, protected ServerClients {
    Q_OBJECT

private slots:
    void initTestCase() { raiseDescriptorLimit(); }
    void cleanup() { dropServerAndClients(); }

    // Members send another large offers, 90 a second each (under each one's rate limit),
    // faster than the victim reads. The victim keeps its connection and its id, nobody is
    // told it left, another member's relays still reach it and its own go out, and each
    // sender's surplus is dropped with one line in the log.
    void offerFloodLeavesTheVictimInTheRoom_data() {
        QTest::addColumn<int>("attackers");
        QTest::newRow("one member") << 1;
        QTest::newRow("two members") << 2;
    }
    void offerFloodLeavesTheVictimInTheRoom() {
        QFETCH(int, attackers);
        m_server = std::make_unique<ServerProcess>(QStringList{"--grace", "1"});
        JsonClient& observer = client();
        observer.login("observer");
        BareWebSocket victim;
        QVERIFY(victim.open(kLoopback, m_server->port()));
        const std::string victimId = victim.login("victim");
        QVERIFY(!victimId.empty());
        std::vector<JsonClient*> flooders;
        std::vector<std::string> flooderIds;
        for (int i = 0; i < attackers; ++i) {
            flooders.push_back(&client());
            flooderIds.push_back(flooders.back()->login("attacker" + std::to_string(i)));
        }
        JsonClient& friendly = client();
        const std::string friendlyId = friendly.login("friendly");

        // The victim reads 4 KiB every 100 ms meanwhile; a live client that falls behind.
        QTimer slowReading;
        QObject::connect(&slowReading, &QTimer::timeout, [&] { victim.read(4096); });
        victim.socket.setReadBufferSize(64 * 1024);
        slowReading.start(100);
        int sent = 0;
        const QByteArray firstOffer = QByteArray::fromStdString(bigOffer(victimId, 0).dump());
        QVERIFY2(firstOffer.size() > 25000 && firstOffer.size() < 30000,
                 qPrintable(QString::number(firstOffer.size())));
        QTimer flood;
        QObject::connect(&flood, &QTimer::timeout, [&] {
            if (sent < 450) {
                ++sent;
                for (JsonClient* flooder : flooders) {
                    flooder->send(bigOffer(victimId, sent));
                }
            }
        });
        flood.start(1000 / 90);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return sent == 450 &&
                       std::all_of(flooders.begin(), flooders.end(), [](JsonClient* flooder) {
                           return flooder->socket.bytesToWrite() == 0;
                       });
            },
            60000));
        flood.stop();
        slowReading.stop();
        QVERIFY(victim.connected());

        friendly.send(Json{{"type", "offer"},
                           {"targetId", victimId},
                           {"payload", {{"sdp", "from a friend"}, {"type", "offer"}}}});
        const auto friendsOffer = [&] {
            return std::find_if(victim.messages.begin(), victim.messages.end(), [&](const Json& m) {
                return m.value("senderId", "") == friendlyId;
            });
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                victim.read();
                return friendsOffer() != victim.messages.end();
            },
            60000));
        COMPARE_JSON((*friendsOffer())["payload"]["sdp"], "from a friend");
        QVERIFY(victim.connected());
        // And it still speaks, under its id.
        victim.sendJson(Json{{"type", "answer"},
                             {"targetId", friendlyId},
                             {"payload", {{"sdp", "to a friend"}, {"type", "answer"}}}});
        const Json answer = friendly.expect("answer", 30000);
        QVERIFY(!answer.is_null());
        COMPARE_JSON(answer["senderId"], victimId);
        QVERIFY(observer.quietFor("user-left", 1500));  // past the grace too
        const QString log = m_server->log();
        QVERIFY(!log.contains("closing " + QString::fromStdString(victimId)));
        for (std::size_t i = 0; i < flooders.size(); ++i) {
            const auto relayed = std::count_if(
                victim.messages.begin(), victim.messages.end(),
                [&](const Json& m) { return m.value("senderId", "") == flooderIds[i]; });
            QVERIFY2(relayed > 0 && relayed < 450, qPrintable(QString::number(relayed)));
            QVERIFY(flooders[i]->connected());
            QCOMPARE(log.count(QString("dropped relays from %1 to %2")
                                   .arg(QString::fromStdString(flooderIds[i]),
                                        QString::fromStdString(victimId))),
                     1);
        }
    }

    // Attacks on the server's memory: each case keeps the server's peak resident memory
    // under 100 MiB, where each would have taken hundreds before.
    void memoryStaysBounded_data() {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QStringList>("flags");
        QTest::newRow("ping flood from a client that does not read") << "pings" << QStringList{};
        QTest::newRow("ping flood over TLS") << "pings over TLS" << QStringList{};
        QTest::newRow("500 endless handshakes, one address's limit raised")
            << "handshakes" << QStringList{"--max-connections-per-address", "1000"};
        QTest::newRow("500 endless handshakes, one address") << "handshakes" << QStringList{};
        QTest::newRow("512 endless fragmented messages")
            << "fragments" << QStringList{"--max-connections-per-address", "1000"};
    }
    void memoryStaysBounded() {
        QFETCH(QString, attack);
        QFETCH(QStringList, flags);
        const bool secure = attack.endsWith("over TLS");
        QTemporaryDir certificateDir;
        if (secure) {
            const QStringList certificate = certificateFlags(certificateDir);
            QVERIFY(!certificate.isEmpty());
            flags << certificate;
        }
        m_server = std::make_unique<ServerProcess>(
            flags + QStringList{"--handshake-timeout", "30", "--login-timeout", "30"});
        std::vector<std::unique_ptr<QTcpSocket>> owned;
        std::vector<std::unique_ptr<BareWebSocket>> bare;
        std::vector<QTcpSocket*> sockets;

        if (attack.startsWith("pings")) {
            auto& flooder = bare.emplace_back(std::make_unique<BareWebSocket>());
            QVERIFY(flooder->open(kLoopback, m_server->port(), {}, secure));
            const std::string id = flooder->login("flooder");
            QVERIFY(!id.empty());
            flooder->socket.setReadBufferSize(1);  // and it reads no more
            sockets.push_back(&flooder->socket);
            // 200 MB of pings, 131 bytes each, whose answers would all stay in the server.
            QByteArray pings;
            const QByteArray ping =
                QByteArray("\x89\xfd", 2) + QByteArray(4, '\0') + QByteArray(125, 'p');
            for (int i = 0; i < 1000; ++i) {
                pings += ping;
            }
            feed(
                sockets, 200'000'000, [&](qint64) { return pings; }, 120000);
            QVERIFY(m_server->log().contains("holding off " + QString::fromStdString(id)));
            // It stays over its limit, and is cut off in the end.
            QVERIFY(QTest::qWaitFor([&] { return allClosed(sockets); }, 60000));
        } else if (attack == "handshakes") {
            // Header lines of 8000 bytes, 98 of them (784 KB), and never the empty line.
            const QByteArray line = "X-Filler: " + QByteArray(7988, 'h') + "\r\n";
            for (int i = 0; i < 500; ++i) {
                auto& socket = owned.emplace_back(std::make_unique<QTcpSocket>());
                socket->connectToHost(kLoopback, m_server->port());
                sockets.push_back(socket.get());
            }
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return std::all_of(sockets.begin(), sockets.end(), [](QTcpSocket* s) {
                        return s->state() == QAbstractSocket::ConnectedState ||
                               s->state() == QAbstractSocket::UnconnectedState;
                    });
                },
                30000));
            feed(
                sockets, 98 * line.size(),
                [&](qint64 offset) {
                    return offset == 0 ? "GET /ws HTTP/1.1\r\nHost: x\r\n" + line.repeated(7)
                                       : line.repeated(8);
                },
                120000);
            // Refused by their size, long before their time is up.
            QVERIFY(QTest::qWaitFor([&] { return allClosed(sockets); }, 20000));
        } else if (attack == "fragments") {
            // A text message in frames of 60 KB, never the final one: 16 of them are 960 KB,
            // from connections that have not logged in (the room holds few members).
            for (int i = 0; i < 512; ++i) {
                auto& socket = bare.emplace_back(std::make_unique<BareWebSocket>());
                QVERIFY(socket->open(kLoopback, m_server->port()));
                sockets.push_back(&socket->socket);
            }
            const QByteArray payload(60000, 'f');
            for (int frame = 0; frame < 16; ++frame) {
                for (auto& socket : bare) {
                    if (socket->connected()) {
                        socket->sendFrame(frame == 0 ? 0x1 : 0x0, payload, false);
                    }
                }
                QTest::qWaitFor(
                    [&] {
                        return std::all_of(bare.begin(), bare.end(), [](const auto& s) {
                            return !s->connected() || s->socket.bytesToWrite() == 0;
                        });
                    },
                    30000);
            }
            QVERIFY(QTest::qWaitFor([&] { return allClosed(sockets); }, 60000));
        }

        BareWebSocket later;  // and the server still serves
        QVERIFY(later.open(kLoopback, m_server->port(), {}, secure));
        QVERIFY(!later.login("later").empty());
        const double peak = peakMemoryMiB(m_server->pid());
        qInfo("server peak memory %.0f MiB", peak);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine holds freed memory on purpose
        QVERIFY2(peak < 100, qPrintable(QString("peak %1 MiB").arg(peak)));
#endif
    }

    // Sockets count against their address from the moment they are accepted: of ten that
    // never start a handshake, with three allowed, three stay, two more are let in to be
    // told why (should they ever log in), and the other five are closed at once.
    void socketsCountFromTheirAcceptance() {
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--max-connections-per-address", "3", "--handshake-timeout", "60"});
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 10; ++i) {
            auto& socket = sockets.emplace_back(std::make_unique<QTcpSocket>());
            socket->connectToHost(kLoopback, m_server->port());
            QVERIFY(socket->waitForConnected(10000));
        }
        const auto closedCount = [&] {
            return std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() != QAbstractSocket::ConnectedState;
            });
        };
        QVERIFY(QTest::qWaitFor([&] { return closedCount() >= 5; }, 30000));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(sockets[i]->state() == QAbstractSocket::ConnectedState);
        }
        QVERIFY(m_server->log().contains("too-many-connections, closed at once"));
        sockets.clear();  // their places are free again, once the server has seen them go
        std::unique_ptr<JsonClient> member;
        QVERIFY(QTest::qWaitFor(
            [&] {
                member = std::make_unique<JsonClient>();
                return member->open(QUrl("ws://" + m_server->address() + "/ws"), 2000) &&
                       !member->login("member").empty();
            },
            60000));
    }

    // Wrong room passwords, one per address: addresses of one IPv6 /64 share the budget
    // of one (5), unless told to count longer prefixes; IPv4 addresses each have their
    // own; and past the server's budget each address is still answered (its next guess
    // waits, see the admission test).
    void passwordGuessesPerNetwork_data() {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<int>("wrongPasswordAnswers");
        QStringList oneNetwork;
        for (int i = 1; i <= 200; ++i) {
            oneNetwork << QString("2001:db8:1:1::%1").arg(i, 0, 16);
        }
        QStringList manyNetworks;
        for (int i = 1; i <= 40; ++i) {
            manyNetworks << QString("2001:db8:2:%1::1").arg(i, 0, 16);
        }
        QStringList ipv4;
        for (int i = 2; i <= 11; ++i) {
            ipv4 << QString("127.0.0.%1").arg(i);
        }
        QTest::newRow("200 addresses of one /64") << oneNetwork << QStringList{} << 5;
        QTest::newRow("200 addresses of one /64, counted per /128")
            << oneNetwork
            << QStringList{"--ipv6-prefix-length", "128", "--wrong-passwords-per-minute", "1000"}
            << 200;
        QTest::newRow("40 networks, past the server's budget")
            << manyNetworks << QStringList{"--wrong-passwords-per-minute", "8"} << 40;
        QTest::newRow("10 IPv4 addresses") << ipv4 << QStringList{} << 10;
    }
    void passwordGuessesPerNetwork() {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, flags);
        QFETCH(int, wrongPasswordAnswers);
        QString error;
        QVERIFY2(addLoopbackAddresses(sources, error), qPrintable(error));
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("open sesame\n") > 0);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const bool ipv6 = sources[0].contains(':');
        QStringList arguments = flags + QStringList{"--password-file", file.fileName()};
        if (ipv6) {
            arguments << "--listen"
                      << "[::1]:0";  // the last --listen counts
        }
        m_server = std::make_unique<ServerProcess>(arguments);
        const QHostAddress server(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);

        QMap<QString, int> answers;
        for (const QString& source : sources) {
            BareWebSocket guesser;
            QVERIFY2(guesser.open(server, m_server->port(), QHostAddress(source)),
                     qPrintable(source));
            guesser.sendJson(Json{{"type", "login"},
                                  {"username", "guesser"},
                                  {"password", "guess " + source.toStdString()}});
            const std::optional<Json> answer = guesser.next();
            QVERIFY(answer);
            ++answers[QString::fromStdString(answer->value("reason", answer->value("type", "")))];
            QVERIFY(QTest::qWaitFor([&] { return !guesser.connected(); }));
        }
        QCOMPARE(answers.value("wrong-password"), wrongPasswordAnswers);
        // The rest are turned away unread: for the address's guesses, or past its logins.
        QCOMPARE(answers.value("too-many-wrong-passwords") + answers.value("too-many-connections"),
                 sources.size() - wrongPasswordAnswers);
    }

    // A connection the server ends itself is a lost link like any other: the others are
    // not told at once, and its client gets its id back with its token within the grace.
    void cutOffClientsKeepTheirIds_data() {
        QTest::addColumn<QString>("cause");
        QTest::newRow("silent") << "silent";
        QTest::newRow("flooding") << "flooding";
        QTest::newRow("over its queue for long") << "queue";
    }
    void cutOffClientsKeepTheirIds() {
        QFETCH(QString, cause);
        m_server = std::make_unique<ServerProcess>(
            QStringList{"--grace", "10", "--silence-timeout", cause == "queue" ? "600" : "1"});
        JsonClient& observer = client();
        observer.login("observer");
        std::string id;
        std::string token;
        BareWebSocket silent;
        JsonClient* flooder = nullptr;
        if (cause == "silent" || cause == "queue") {
            QVERIFY(silent.open(kLoopback, m_server->port()));
            id = silent.login("cut");  // and it answers no ping from now on
            token = silent.resumeToken;
        } else {
            flooder = &client();
            id = flooder->login("cut");
            token = flooder->resumeToken;
        }
        QVERIFY(!id.empty());
        QVERIFY(!observer.expect("user-joined").is_null());
        if (flooder != nullptr) {
            for (int i = 0; i < 2000; ++i) {
                flooder->send(Json{{"type", "ping"}});
            }
        }
        if (cause == "queue") {  // pings, whose answers it never reads
            silent.socket.setReadBufferSize(1);
            const QByteArray pings =
                (QByteArray("\x89\xfd", 2) + QByteArray(4, '\0') + QByteArray(125, 'p'))
                    .repeated(1000);
            feed(
                {&silent.socket}, 20'000'000, [&](qint64) { return pings; }, 60000);
        }
        const QString closed = "connection closed " + QString::fromStdString(id);
        QVERIFY(QTest::qWaitFor([&] { return m_server->log().contains(closed); }, 30000));
        QVERIFY(m_server->log().contains(QRegularExpression(
            QString("closing %1: (silent|flooding|\\d+ bytes queued for)").arg(id.c_str()))));
        QVERIFY(observer.quietFor("user-left", 500));

        JsonClient& back = client();
        QCOMPARE(back.login("cut", id, token), id);
        QVERIFY(observer.quietFor("user-left", 500));
        QVERIFY(observer.quietFor("user-joined", 0));  // it never left
    }

    // --generate-certificate writes a key only its owner reads and a certificate that the
    // server takes, refuses to write over them, and the fingerprint it prints is the one
    // openssl gives for the file and the one the server logs when it serves it.
    void generatedCertificate() {
        QTemporaryDir dir;
        QProcess generate;
        generate.start(TALVORO_SERVER_PATH, {"--generate-certificate", dir.path()});
        QVERIFY(generate.waitForFinished(60000));
        const QString output = QString::fromUtf8(generate.readAllStandardOutput());
        QVERIFY2(generate.exitCode() == 0,
                 qPrintable(output + QString::fromUtf8(generate.readAllStandardError())));
        const QRegularExpression printed(
            "Certificate fingerprint \\(SHA-256\\): ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\\n");
        const QRegularExpressionMatch match = printed.match(output);
        QVERIFY2(match.hasMatch(), qPrintable(output));
        const QString fingerprint = match.captured(1);

        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        struct stat keyStat {};
        QVERIFY(::stat(key.toLocal8Bit().constData(), &keyStat) == 0);
        QCOMPARE(keyStat.st_mode & 0777, 0600u);
        QCOMPARE(QSslCertificate::fromPath(cert).size(), 1);

        QProcess openssl;
        openssl.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        const QString opensslSays = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
        QCOMPARE(opensslSays.section('=', 1), fingerprint);

        QFile keyFile(key);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray keyBefore = keyFile.readAll();
        keyFile.close();
        QProcess again;
        again.start(TALVORO_SERVER_PATH, {"--generate-certificate", dir.path()});
        QVERIFY(again.waitForFinished(60000));
        QVERIFY(again.exitCode() != 0);
        QVERIFY(QString::fromUtf8(again.readAllStandardError()).contains("exists already"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QCOMPARE(keyFile.readAll(), keyBefore);

        ServerProcess tlsServer({"--cert", cert, "--key", key});
        QVERIFY(QTest::qWaitFor([&] {
            return tlsServer.log().contains("Certificate fingerprint (SHA-256): " + fingerprint);
        }));
        JsonClient secure;
        QSslConfiguration pinned = QSslConfiguration::defaultConfiguration();
        pinned.setCaCertificates(QSslCertificate::fromPath(cert));
        secure.socket.setSslConfiguration(pinned);
        // The certificate names no host: a client that pins it by its fingerprint, as
        // Talvoro's does, ignores the name.
        secure.socket.ignoreSslErrors(
            {QSslError(QSslError::HostNameMismatch, QSslCertificate::fromPath(cert).value(0))});
        QVERIFY(secure.open(QUrl("wss://" + tlsServer.address() + "/ws")));
        QVERIFY(!secure.login("alice").empty());
    }
};

QTEST_GUILESS_MAIN(HostileTrafficTest)
#include "hostile_traffic_test.moc"
