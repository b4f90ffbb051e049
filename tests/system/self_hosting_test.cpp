// Hosting a room without a certificate from an authority: a server with a self-signed
// certificate, reached at an address that is not loopback (so over TLS), and the bot and
// the application refusing it until told that it is the server's, then refusing another
// certificate at that address. The room's password from a file, for the bot.
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "app_window.h"
#include "bot_process.h"
#include "server_process.h"

using namespace talvoro::testing;

namespace {

// The address scripts/test-environment gives this namespace beside loopback: not a
// loopback address, so clients use TLS, and still nothing leaves the machine.
const QString kHost = "10.213.0.1";

struct Certificate {
    QString cert;
    QString key;
    QString fingerprint;  // as openssl prints it
};

// A self-signed certificate made by openssl, as an operator would.
std::optional<Certificate> makeCertificate(const QTemporaryDir& dir, const QString& name) {
    Certificate made{dir.filePath(name + "-cert.pem"), dir.filePath(name + "-key.pem"), {}};
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                              "/CN=talvoro test", "-keyout", made.key, "-out", made.cert});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        return std::nullopt;
    }
    openssl.start("openssl", {"x509", "-in", made.cert, "-noout", "-fingerprint", "-sha256"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        return std::nullopt;
    }
    // "sha256 Fingerprint=AB:CD:..."
    made.fingerprint =
        QString::fromLatin1(openssl.readAllStandardOutput()).trimmed().section('=', 1);
    return made.fingerprint.size() == 95 ? std::optional(made) : std::nullopt;
}

// The server on kHost with the certificate, on `port` (0: any).
std::unique_ptr<ServerProcess> tlsServer(const Certificate& certificate, quint16 port = 0) {
    // The last --listen counts: it replaces the helper's loopback one.
    return std::make_unique<ServerProcess>(
        QStringList{"--cert", certificate.cert, "--key", certificate.key, "--listen",
                    QString("%1:%2").arg(kHost).arg(port)},
        port);
}

QString trustedFor(const QByteArray& settings, const QString& address) {
    QTemporaryDir dir;
    QFile file(dir.filePath("Talvoro.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(settings) != settings.size()) {
        return "unreadable";
    }
    file.close();
    return QSettings(file.fileName(), QSettings::IniFormat)
        .value("trustedCertificates/" + address)
        .toString();
}

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The modal dialog dims the page beside it, the room's as the login form's.
bool dimmed(const QImage& window) {
    return qGray(window.pixel(10, window.height() - 120)) < 200;
}

bool exitsWith(BotProcess& bot, int code) {
    return QTest::qWaitFor([&] { return bot.process.state() == QProcess::NotRunning; }, 20000) &&
           bot.process.exitStatus() == QProcess::NormalExit && bot.process.exitCode() == code;
}

}  // namespace

class SelfHostingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(QNetworkInterface::allAddresses().contains(QHostAddress(kHost)),
                 "needs the network namespace that scripts/test-environment makes (as root)");
        QVERIFY(m_dir.isValid());
        m_first = makeCertificate(m_dir, "first");
        m_second = makeCertificate(m_dir, "second");
        QVERIFY2(m_first && m_second, "openssl made no certificate");
    }

    // Without the flag the bot names the fingerprint and stops; with another fingerprint
    // it stops too; with the server's, in any of the forms people copy, it joins.
    void theBotTakesOnlyTheGivenCertificate_data() {
        QTest::addColumn<QString>("given");   // "first", "second", "first, lower case", or none
        QTest::addColumn<QString>("reason");  // the login-error; empty: it joins
        QTest::addColumn<QString>("says");
        QTest::newRow("no fingerprint") << ""
                                        << "untrusted-certificate"
                                        << "not signed by a known authority";
        QTest::newRow("another fingerprint") << "second"
                                             << "certificate-changed"
                                             << "is not the one given with --trust-fingerprint";
        QTest::newRow("the server's") << "first"
                                      << ""
                                      << "";
        QTest::newRow("the server's, lower case, no colons") << "first, lower case"
                                                             << ""
                                                             << "";
    }
    void theBotTakesOnlyTheGivenCertificate() {
        QFETCH(QString, given);
        QFETCH(QString, reason);
        QFETCH(QString, says);
        const auto server = tlsServer(*m_first);
        const QString address = QString("%1:%2").arg(kHost).arg(server->port());
        QStringList arguments;
        if (given == "first") {
            arguments << "--trust-fingerprint" << m_first->fingerprint;
        } else if (given == "second") {
            arguments << "--trust-fingerprint" << m_second->fingerprint;
        } else if (given == "first, lower case") {
            arguments << "--trust-fingerprint" << m_first->fingerprint.toLower().remove(':');
        }
        BotProcess bot(address, "bot", arguments, headlessEnvironment());
        if (reason.isEmpty()) {
            QVERIFY2(!bot.waitForEvent("login-success", 15000).is_null(), qPrintable(bot.log()));
            QVERIFY(bot.leave());
            return;
        }
        QCOMPARE(QString::fromStdString(bot.waitForEvent("login-error", 15000).value("reason", "")),
                 reason);
        QVERIFY2(exitsWith(bot, 2), qPrintable(bot.log()));
        QVERIFY2(bot.log().contains(says), qPrintable(bot.log()));
        QVERIFY2(bot.log().contains(m_first->fingerprint), qPrintable(bot.log()));
        QVERIFY(bot.events("login-success").empty());
        QVERIFY(!server->log().contains("as \"bot\""));
    }

    // The flag is for TLS only, and takes fingerprints only: refused before any connection.
    void theBotRefusesAFlagThatCannotHold_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("says");
        QTest::newRow("loopback") << "127.0.0.1:1"
                                  << "first"
                                  << "is for servers reached over TLS";
        QTest::newRow("not a fingerprint") << kHost + ":1"
                                           << "AB:CD"
                                           << "takes a SHA-256 fingerprint";
    }
    void theBotRefusesAFlagThatCannotHold() {
        QFETCH(QString, server);
        QFETCH(QString, fingerprint);
        QFETCH(QString, says);
        BotProcess bot(
            server, "bot",
            {"--trust-fingerprint", fingerprint == "first" ? m_first->fingerprint : fingerprint},
            headlessEnvironment());
        QVERIFY2(exitsWith(bot, 2), qPrintable(bot.log()));
        QVERIFY2(bot.log().contains(says), qPrintable(bot.log()));
    }

    // The application asks once and is refused until the user trusts the certificate in
    // the dialog (from the keyboard: Tab to "Trust and Join", Enter); it keeps the answer
    // for the address. When the server comes back with another certificate, the
    // application reconnecting by itself is refused with the warning, and so is a new
    // window with the kept answer; only after the old certificate is forgotten there does
    // a join ask again, about the new one.
    void theApplicationTrustsOnFirstUseAndRefusesAChange() {
        auto server = tlsServer(*m_first);
        const quint16 port = server->port();
        const QString address = QString("%1:%2").arg(kHost).arg(port);

        AppWindow app;
        QVERIFY(app.hasWindow());
        app.pressJoin(address, "alice");
        QVERIFY(QTest::qWaitFor([&] { return app.refusals("untrusted-certificate") == 1; }, 15000));
        QCOMPARE(app.logins(), 0);
        QVERIFY(!server->log().contains("as \"bot\""));
        QVERIFY2(app.waitUntilShown("certificate-first-use", dimmed), "no dialog");
        app.key("Tab");
        app.key("Return");
        QVERIFY2(QTest::qWaitFor([&] { return app.logins() == 1; }, 15000), qPrintable(app.log()));
        QCOMPARE(trustedFor(contentsOf(app.settingsFile()), address), m_first->fingerprint);
        BotProcess bot(address, "bot", {"--trust-fingerprint", m_first->fingerprint},
                       headlessEnvironment());
        QVERIFY(bot.waitForRemoteStreams(1, 20000));

        // Another certificate at the same address, as from somebody in between.
        server->kill();
        server = tlsServer(*m_second, port);
        QVERIFY2(QTest::qWaitFor([&] { return app.refusals("certificate-changed") == 1; }, 20000),
                 qPrintable(app.log()));
        QVERIFY2(app.waitUntilShown("certificate-changed", dimmed), "no warning");
        QCOMPARE(app.logins(), 1);
        QCOMPARE(trustedFor(contentsOf(app.settingsFile()), address), m_first->fingerprint);
        app.key("Return");  // "Close": the safe choice has the focus

        // A later run keeps the answer: refused at once, and "Forget Old Certificate".
        const QByteArray kept = contentsOf(app.settingsFile());
        AppWindow later(kept);
        QVERIFY(later.hasWindow());
        later.pressJoin(address, "bob");
        QVERIFY(QTest::qWaitFor([&] { return later.refusals("certificate-changed") == 1; }, 15000));
        QCOMPARE(later.logins(), 0);
        later.key("Tab");
        later.key("Return");
        QVERIFY(QTest::qWaitFor(
            [&] { return trustedFor(contentsOf(later.settingsFile()), address).isEmpty(); },
            10000));

        // Forgotten: the next join asks about the new certificate, as about a first one.
        AppWindow afterwards(contentsOf(later.settingsFile()));
        QVERIFY(afterwards.hasWindow());
        afterwards.pressJoin(address, "carol");
        QVERIFY(QTest::qWaitFor([&] { return afterwards.refusals("untrusted-certificate") == 1; },
                                15000));
        afterwards.key("Tab");
        afterwards.key("Return");
        QVERIFY(QTest::qWaitFor([&] { return afterwards.logins() == 1; }, 15000));
        QCOMPARE(trustedFor(contentsOf(afterwards.settingsFile()), address), m_second->fingerprint);
        // The first window never took the new certificate, nor tried again by itself after
        // its refusal: each attempt would have been refused once more.
        QCOMPARE(app.logins(), 1);
        QCOMPARE(app.refusals("certificate-changed"), 1);
    }

    // A host who gives no certificate and listens on every address: the server makes one in
    // its state directory (the key for itself alone), says where friends join and which
    // fingerprint they trust, and keeps the certificate across a restart. A friend's
    // window trusts it on first use over wss; a bot on the host's own machine joins the
    // same room at localhost over plain ws.
    void aHostWithoutACertificateGetsOneForItsFriends() {
        QTemporaryDir state;
        auto server = std::make_unique<ServerProcess>(
            QStringList{"--listen", "0.0.0.0:0", "--state-directory", state.path()});
        const quint16 port = server->port();
        const QRegularExpression fingerprint(
            "Certificate fingerprint \\(SHA-256\\): ([0-9A-F:]{95})");
        QString made;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         made = fingerprint.match(server->log()).captured(1);
                         return !made.isEmpty();
                     },
                     10000),
                 qPrintable(server->log()));
        QVERIFY2(server->log().contains("made a self-signed certificate in " + state.path()),
                 qPrintable(server->log()));
        const QString address = QString("%1:%2").arg(kHost).arg(port);
        QVERIFY2(QRegularExpression("others join at .*" + QRegularExpression::escape(address))
                     .match(server->log())
                     .hasMatch(),
                 qPrintable(server->log()));
        QCOMPARE(QFile::permissions(state.filePath("key.pem")),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

        AppWindow friendsWindow;
        QVERIFY(friendsWindow.hasWindow());
        friendsWindow.pressJoin(address, "friend");
        QVERIFY(QTest::qWaitFor(
            [&] { return friendsWindow.refusals("untrusted-certificate") == 1; }, 15000));
        QVERIFY2(friendsWindow.waitUntilShown("certificate-first-use", dimmed), "no dialog");
        friendsWindow.key("Tab");
        friendsWindow.key("Return");
        QVERIFY2(QTest::qWaitFor([&] { return friendsWindow.logins() == 1; }, 15000),
                 qPrintable(friendsWindow.log()));
        QCOMPARE(trustedFor(contentsOf(friendsWindow.settingsFile()), address), made);
        BotProcess host(QString("localhost:%1").arg(port), "host", {}, headlessEnvironment());
        QVERIFY2(host.waitForRemoteStreams(1, 20000), qPrintable(host.log()));

        // The same certificate after a restart: the friend's trust still holds.
        server->kill();
        server = std::make_unique<ServerProcess>(
            QStringList{"--listen", "0.0.0.0:" + QString::number(port), "--state-directory",
                        state.path()},
            port);
        QVERIFY2(
            QTest::qWaitFor([&] { return server->log().contains("serving a self-signed"); }, 10000),
            qPrintable(server->log()));
        QCOMPARE(fingerprint.match(server->log()).captured(1), made);
        BotProcess later(address, "later", {"--trust-fingerprint", made}, headlessEnvironment());
        QVERIFY2(!later.waitForEvent("login-success", 15000).is_null(), qPrintable(later.log()));
    }

    // The room's password from a file, which must not be readable by every user.
    void theBotReadsThePasswordFromAFile_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("joins");
        QTest::newRow("mode 600") << 0600 << QByteArray("open sesame\nsecond line\n") << true;
        QTest::newRow("mode 640, CRLF") << 0640 << QByteArray("open sesame\r\n") << true;
        QTest::newRow("readable by all") << 0644 << QByteArray("open sesame\n") << false;
        QTest::newRow("empty first line") << 0600 << QByteArray("\nopen sesame\n") << false;
        QTest::newRow("wrong password") << 0600 << QByteArray("open sesam\n") << false;
    }
    void theBotReadsThePasswordFromAFile() {
        QFETCH(int, mode);
        QFETCH(QByteArray, contents);
        QFETCH(bool, joins);
        QTemporaryDir dir;
        QFile room(dir.filePath("room"));
        QVERIFY(room.open(QIODevice::WriteOnly) && room.write("open sesame\n") > 0);
        room.close();
        QVERIFY(
            QFile::setPermissions(room.fileName(),
                                  QFile::ReadOwner | QFile::WriteOwner));  // as the server requires
        ServerProcess server({"--password-file", room.fileName()});
        QFile mine(dir.filePath("mine"));
        QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write(contents) == contents.size());
        mine.close();
        QVERIFY(QFile::setPermissions(
            mine.fileName(),
            QFileDevice::Permissions(
                ((mode & 0600) ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                               : QFileDevice::Permissions()) |
                ((mode & 040) ? QFileDevice::ReadGroup : QFileDevice::Permissions()) |
                ((mode & 04) ? QFileDevice::ReadOther : QFileDevice::Permissions()))));
        BotProcess bot(server.address(), "bot", {"--password-file", mine.fileName()},
                       headlessEnvironment());
        if (joins) {
            QVERIFY2(!bot.waitForEvent("login-success", 15000).is_null(), qPrintable(bot.log()));
            QVERIFY(bot.leave());
        } else if (contents.startsWith("open sesam\n")) {
            QCOMPARE(bot.waitForEvent("login-error", 15000).value("reason", ""), "wrong-password");
        } else {
            QVERIFY2(exitsWith(bot, 2), qPrintable(bot.log()));
            QVERIFY(bot.events("login-success").empty() && !server.log().contains("as \"bot\""));
        }
        QVERIFY(!bot.process.arguments().join(' ').contains("sesame"));
    }

private:
    QTemporaryDir m_dir;
    std::optional<Certificate> m_first;
    std::optional<Certificate> m_second;
};

QTEST_GUILESS_MAIN(SelfHostingTest)
#include "self_hosting_test.moc"
