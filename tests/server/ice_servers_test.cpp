// The ICE servers a login is told of: their form, TURN credentials as coturn's
// use-auth-secret checks them (computed once by hand with openssl), and the settings
// refused at start.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "json_compare.h"
#include "server/ice_servers.h"

using namespace talvoro;
using namespace talvoro::server;

namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

}  // namespace

class IceServersTest : public QObject {
    Q_OBJECT
private slots:
    void entriesForALogin_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QByteArray>("secret");  // empty for none
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<QString>("expected");
        QTest::newRow("STUN only")
            << QStringList{"stun:relay.example:3478", "stuns:relay.example:5349"} << QByteArray()
            << 86400 << R"([{"urls":["stun:relay.example:3478","stuns:relay.example:5349"]}])";
        QTest::newRow("TURN for a day")
            << QStringList{"turn:relay.example:3478", "turn:relay.example:3478?transport=tcp"}
            << QByteArray("north-wind-7") << 86400
            << R"([{"urls":["turn:relay.example:3478","turn:relay.example:3478?transport=tcp"],)"
               R"("username":"1700086400:4f2a9c","credential":"DQ+JpRd0+BFy9TMytiXFs1PPhXI="}])";
        QTest::newRow("TURN for a minute")
            << QStringList{"turn:relay.example:3478"} << QByteArray("north-wind-7") << 60
            << R"([{"urls":["turn:relay.example:3478"],"username":"1700000060:4f2a9c","credential":"0E8zLAr1GOlabpzT/KkPrNnCA4Y="}])";
        QTest::newRow("another secret")
            << QStringList{"turns:relay.example:5349"} << QByteArray("north-wind-8") << 86400
            << R"([{"urls":["turns:relay.example:5349"],"username":"1700086400:4f2a9c","credential":"YkE0SwVdaKSUdQfcxi8jljDhD/4="}])";
        QTest::newRow("STUN and TURN mixed")
            << QStringList{"turn:relay.example:3478", "stun:relay.example:3478"}
            << QByteArray("north-wind-7") << 86400
            << R"([{"urls":["stun:relay.example:3478"]},{"urls":["turn:relay.example:3478"],)"
               R"("username":"1700086400:4f2a9c","credential":"DQ+JpRd0+BFy9TMytiXFs1PPhXI="}])";
    }
    void entriesForALogin() {
        QFETCH(QStringList, urls);
        QFETCH(QByteArray, secret);
        QFETCH(int, lifetime);
        QFETCH(QString, expected);
        QString error;
        const auto servers =
            IceServers::make(urls, secret.isEmpty() ? std::nullopt : std::optional(secret),
                             std::chrono::seconds(lifetime), error);
        QVERIFY2(servers, qPrintable(error));
        COMPARE_JSON(servers->forUser("4f2a9c", kNow), Json::parse(expected.toStdString()));
    }

    void mistakesAreRefused_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<bool>("withSecret");
        QTest::newRow("not an ICE URL") << QStringList{"https://relay.example"} << false;
        QTest::newRow("no scheme") << QStringList{"relay.example:3478"} << false;
        QTest::newRow("TURN without a secret")
            << QStringList{"stun:relay.example", "turn:relay.example"} << false;
        QTest::newRow("a secret without TURN") << QStringList{"stun:relay.example"} << true;
    }
    void mistakesAreRefused() {
        QFETCH(QStringList, urls);
        QFETCH(bool, withSecret);
        QString error;
        const auto servers = IceServers::make(
            urls, withSecret ? std::optional(QByteArray("north-wind-7")) : std::nullopt,
            std::chrono::hours(24), error);
        QVERIFY(!servers);
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains("north-wind"));
    }

    // Whoever can read the secret can make credentials for the relay.
    void secretFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("permissions");
        QTest::addColumn<QByteArray>("secret");  // empty: refused
        const int ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        QTest::newRow("owner only")
            << QByteArray("north-wind-7\nrest\n") << ownerOnly << QByteArray("north-wind-7");
        QTest::newRow("with its group")
            << QByteArray("north-wind-7\r\n") << (ownerOnly | QFileDevice::ReadGroup)
            << QByteArray("north-wind-7");
        QTest::newRow("readable by all")
            << QByteArray("north-wind-7\n") << (ownerOnly | QFileDevice::ReadOther) << QByteArray();
        QTest::newRow("empty first line")
            << QByteArray("\nnorth-wind-7\n") << ownerOnly << QByteArray();
    }
    void secretFile() {
        QFETCH(QByteArray, content);
        QFETCH(int, permissions);
        QFETCH(QByteArray, secret);
        QTemporaryDir dir;
        QFile file(dir.filePath("turn-secret"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::Permissions::fromInt(permissions)));
        QString error;
        const auto read = IceServers::readSecret(file.fileName(), error);
        QCOMPARE(read.value_or(QByteArray()), secret);
        QCOMPARE(error.isEmpty(), !secret.isEmpty());
        QVERIFY(!error.contains("north-wind"));
    }
};

QTEST_GUILESS_MAIN(IceServersTest)
#include "ice_servers_test.moc"
