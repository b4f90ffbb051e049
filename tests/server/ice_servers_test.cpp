// The ICE servers a login is told of: their form, TURN credentials as coturn's
// use-auth-secret checks them (computed once by hand with openssl), and the settings
// refused at start.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "json_compare.h"
#include "server/ice_servers.h"
#include "server/room_password.h"

using namespace talvoro;
using namespace talvoro::server;

namespace {

// A fixed clock, handed to forUser, keeps the expiry in each username constant, and with it the
// credential computed from that username.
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
        // The username is the expiry, a colon and the user's id: 1700000000 + 86400 gives
        // 1700086400. The credential is the base64 of an HMAC-SHA1 over that username, keyed with
        // the secret, so a changed lifetime, id or secret needs a newly computed one.
        QTest::newRow("TURN for a day")
            << QStringList{"turn:relay.example:3478", "turn:relay.example:3478?transport=tcp"}
            << QByteArray("north-wind-7") << 86400
            << R"([{"urls":["turn:relay.example:3478","turn:relay.example:3478?transport=tcp"],)"
               R"("username":"1700086400:4f2a9c","credential":"DQ+JpRd0+BFy9TMytiXFs1PPhXI="}])";
        QTest::newRow("TURN for a minute")
            << QStringList{"turn:relay.example:3478"} << QByteArray("north-wind-7") << 60
            << R"([{"urls":["turn:relay.example:3478"],"username":"1700000060:4f2a9c","credential":"0E8zLAr1GOlabpzT/KkPrNnCA4Y="}])";
        // Same username as the day-long row, so only the key accounts for the different
        // credential.
        QTest::newRow("another secret")
            << QStringList{"turns:relay.example:5349"} << QByteArray("north-wind-8") << 86400
            << R"([{"urls":["turns:relay.example:5349"],"username":"1700086400:4f2a9c","credential":"YkE0SwVdaKSUdQfcxi8jljDhD/4="}])";
        // TURN is given first yet STUN comes out first, in an entry of its own without
        // credentials. The credential equals that of the day-long row because the URLs don't enter
        // into it.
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
        // An empty column stands for no secret at all, which make takes as nullopt rather than as
        // an empty QByteArray.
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
        // One TURN URL is enough to require a secret, even beside a STUN URL that needs none.
        QTest::newRow("TURN without a secret")
            << QStringList{"stun:relay.example", "turn:relay.example"} << false;
        QTest::newRow("a secret without TURN") << QStringList{"stun:relay.example"} << true;
        QStringList seventeen;
        // These URLs are short and distinct, so their number is what gets the list refused; 16 are
        // taken below.
        for (int i = 0; i < 17; ++i) {
            seventeen << QString("stun:relay%1.example:3478").arg(i);
        }
        QTest::newRow("17 URLs") << seventeen << false;
        // 5 characters of "stun:", 500 of filler and 8 of ".example" make 513, one more than is
        // taken.
        const QString longUrl = "stun:" + QString(500, 'r') + ".example";
        QTest::newRow("a URL of 513 characters") << QStringList{longUrl} << false;
    }
    void sixteenUrlsOfMostCharactersAreTaken() {
        QStringList urls;
        for (int i = 0; i < 16; ++i) {
            // 5 + 497 + 2 + 8 = 512 characters. Padding the number to two digits, "00" to "15",
            // keeps every URL at that length and still distinct.
            urls << QString("stun:%1%2.example").arg(QString(497, 'r')).arg(i, 2, 10, QChar('0'));
        }
        QCOMPARE(urls[0].size(), 512);
        QString error;
        QVERIFY2(IceServers::make(urls, std::nullopt, std::chrono::hours(1), error),
                 qPrintable(error));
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
        // This bites in the row with a secret: the message may be shown or logged, so it must not
        // carry the value.
        QVERIFY(!error.contains("north-wind"));
    }

    // Whoever can read the TURN secret can make credentials for the relay, and whoever can
    // read the room's password can join: both files are held to the same rule.
    void secretFile_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("permissions");
        QTest::addColumn<QByteArray>("secret");  // empty: refused
        const int ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        for (const QString file : {"TURN secret", "room password"}) {
            QTest::addRow("%s, owner only", qPrintable(file))
                << file << QByteArray("north-wind-7\nrest\n") << ownerOnly
                << QByteArray("north-wind-7");
            QTest::addRow("%s, with its group", qPrintable(file))
                << file << QByteArray("north-wind-7\r\n") << (ownerOnly | QFileDevice::ReadGroup)
                << QByteArray("north-wind-7");
            QTest::addRow("%s, readable by all", qPrintable(file))
                << file << QByteArray("north-wind-7\n") << (ownerOnly | QFileDevice::ReadOther)
                << QByteArray();
            QTest::addRow("%s, writable by all", qPrintable(file))
                << file << QByteArray("north-wind-7\n") << (ownerOnly | QFileDevice::WriteOther)
                << QByteArray();
            QTest::addRow("%s, writable by its group", qPrintable(file))
                << file << QByteArray("north-wind-7\n")
                << (ownerOnly | QFileDevice::ReadGroup | QFileDevice::WriteGroup) << QByteArray();
            QTest::addRow("%s, empty first line", qPrintable(file))
                << file << QByteArray("\nnorth-wind-7\n") << ownerOnly << QByteArray();
        }
    }
    void secretFile() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(int, permissions);
        QFETCH(QByteArray, secret);
        QTemporaryDir dir;
        QFile written(dir.filePath("secret"));
        QVERIFY(written.open(QIODevice::WriteOnly) && written.write(content) == content.size());
        written.close();
        QVERIFY(written.setPermissions(QFileDevice::Permissions::fromInt(permissions)));
        QString error;
        if (file == "TURN secret") {
            const auto read = IceServers::readSecret(written.fileName(), error);
            QCOMPARE(read.value_or(QByteArray()), secret);
        } else {
            QString warning;  // twelve characters: short, and said so without the password
            const auto password = RoomPassword::fromFile(written.fileName(), error, warning);
            QVERIFY(!warning.contains("north-wind"));
            QCOMPARE(password.has_value(), !secret.isEmpty());
            if (password) {
                QVERIFY(password->matches(secret.toStdString()));
                QVERIFY(!password->matches("north-wind-8"));
            }
        }
        QCOMPARE(error.isEmpty(), !secret.isEmpty());
        QVERIFY(!error.contains("north-wind"));
    }
};

QTEST_GUILESS_MAIN(IceServersTest)
#include "ice_servers_test.moc"
