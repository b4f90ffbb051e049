// Persistent identities and verification codes between bots in real calls: what each end
// reads aloud, where the identity is kept, and what a changed or broken identity does.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include "app_window.h"
#include "bot_process.h"
#include "browser_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

constexpr int kHandshakeMs = 20000;

// The latest verification `bot` printed for `peer`; null until one comes within the limit.
Json verificationOf(BotProcess& bot, const std::string& peer, std::size_t from = 0) {
    return bot.waitFor(
        [&](const Json& e) { return e["event"] == "verification" && e["peer"] == peer; },
        kHandshakeMs, from);
}

QString codeOf(const Json& event) {
    return event.is_null() ? QString() : QString::fromStdString(event.value("code", ""));
}

bool readable(const QString& code) {
    return QRegularExpression("^[0-9]{3} [0-9]{3}$").match(code).hasMatch();
}

constexpr QFileDevice::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFileDevice::Permissions kOwnerDirectory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QFileDevice::Permissions unixPermissions(const QString& path) {
    // Qt reports the owner's bits twice (as "user" too): only the owner's, group's, others'.
    return QFileInfo(path).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

}  // namespace

class VerificationTest : public QObject {
    Q_OBJECT
private slots:
    // Both ends of a pair read the same code; another pair reads another; the identity file
    // is made for its owner alone.
    void pairsReadTheirOwnCode() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString aliceFile = home.filePath("alice/keys/identity.pem");
        ServerProcess server;
        BotProcess alice(server.address(), "alice", {"--identity", aliceFile});
        QVERIFY(!alice.waitForEvent("login-success").is_null());
        BotProcess bob(server.address(), "bob", {"--identity", home.filePath("bob.pem")});
        QVERIFY(!bob.waitForEvent("login-success").is_null());

        const QString aliceReads = codeOf(verificationOf(alice, bob.id()));
        const QString bobReads = codeOf(verificationOf(bob, alice.id()));
        QVERIFY2(readable(aliceReads), qPrintable(aliceReads));
        QCOMPARE(bobReads, aliceReads);

        QVERIFY(QFileInfo::exists(aliceFile));
        QCOMPARE(unixPermissions(aliceFile), kOwnerFile);
        QCOMPARE(unixPermissions(home.filePath("alice/keys")), kOwnerDirectory);
        QCOMPARE(unixPermissions(home.filePath("bob.pem")), kOwnerFile);

        BotProcess carol(server.address(), "carol");  // an identity of this run only
        QVERIFY(!carol.waitForEvent("login-success").is_null());
        const QString aliceWithCarol = codeOf(verificationOf(alice, carol.id()));
        const QString bobWithCarol = codeOf(verificationOf(bob, carol.id()));
        QCOMPARE(codeOf(verificationOf(carol, alice.id())), aliceWithCarol);
        QCOMPARE(codeOf(verificationOf(carol, bob.id())), bobWithCarol);
        QVERIFY(readable(aliceWithCarol) && readable(bobWithCarol));
        QVERIFY(aliceWithCarol != aliceReads);
        QVERIFY(bobWithCarol != aliceReads);
        QVERIFY(aliceWithCarol != bobWithCarol);
    }

    // The same file gives the same identity in the next run, so the code with an unchanged
    // peer stays; another certificate under the same name gives another code at both ends.
    void theIdentityOutlivesTheRun() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString kept = home.filePath("alice.pem");
        ServerProcess server;
        BotProcess bob(server.address(), "bob");
        QVERIFY(!bob.waitForEvent("login-success").is_null());

        const auto runAlice = [&](const QString& file) {
            BotProcess alice(server.address(), "alice", {"--identity", file});
            const std::size_t from = bob.size();
            if (alice.waitForEvent("login-success").is_null()) {
                return std::pair<Json, QString>{};
            }
            const Json seen = verificationOf(bob, alice.id(), from);
            const QString own = codeOf(verificationOf(alice, bob.id()));
            alice.leave();
            return std::pair{seen, own};
        };
        const auto [first, firstOwn] = runAlice(kept);
        // Made readable by others in between: the next run takes it back to the owner alone.
        QVERIFY(QFile::setPermissions(
            kept, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto [again, againOwn] = runAlice(kept);
        QCOMPARE(unixPermissions(kept), kOwnerFile);
        const auto [other, otherOwn] = runAlice(home.filePath("another.pem"));
        QVERIFY(readable(codeOf(first)));
        QCOMPARE(codeOf(again), codeOf(first));
        QVERIFY(again["fingerprint"] == first["fingerprint"]);
        QCOMPARE(firstOwn, codeOf(first));
        QCOMPARE(againOwn, codeOf(first));
        QVERIFY(readable(codeOf(other)));
        QVERIFY(codeOf(other) != codeOf(first));
        QVERIFY(other["fingerprint"] != first["fingerprint"]);
        QCOMPARE(otherOwn, codeOf(other));
    }

    // Whoever controls the signaling can put a party in the middle: here two rooms, alice in
    // one and bob in the other, and between them two bots that take the other's name, each
    // ending DTLS with its own certificate, the voice played from one into the other. Both
    // hear a voice under the name they expect, and read different codes.
    void aPartyInTheMiddleChangesTheCodes() {
        if (!soundServerRunning()) {
            QFAIL("needs PulseAudio: run through scripts/test-environment");
        }
        ExtraDevice wire(ExtraDevice::Kind::Microphone, "middle", "Middle");
        QVERIFY(wire.plugged());
        ServerProcess aliceSide;
        ServerProcess bobSide;
        BotProcess alice(aliceSide.address(), "alice", {"--tone", "500"});
        QVERIFY(!alice.waitForEvent("login-success").is_null());
        BotProcess bob(bobSide.address(), "bob", {"--tone", "700"});
        QVERIFY(!bob.waitForEvent("login-success").is_null());
        // The middle: "bob" to alice, playing what alice says into the wire; "alice" to
        // bob, speaking what comes down the wire.
        BotProcess fakeBob(aliceSide.address(), "bob", {"--pulse"});
        QVERIFY(!fakeBob.waitForEvent("login-success").is_null());
        BotProcess fakeAlice(bobSide.address(), "alice", {"--pulse"});
        QVERIFY(!fakeAlice.waitForEvent("login-success").is_null());
        fakeBob.command("output middle_feed");
        fakeAlice.command("input middle");

        const QString aliceReads = codeOf(verificationOf(alice, fakeBob.id()));
        const QString bobReads = codeOf(verificationOf(bob, fakeAlice.id()));
        QVERIFY2(readable(aliceReads) && readable(bobReads),
                 qPrintable(aliceReads + " / " + bobReads));
        QVERIFY2(bobReads != aliceReads, "the middle shows");
        // Each end reads what its own neighbour reads: the middle cannot make them agree.
        QCOMPARE(codeOf(verificationOf(fakeBob, alice.id())), aliceReads);
        QCOMPARE(codeOf(verificationOf(fakeAlice, bob.id())), bobReads);
        // And the voice goes through, so only the codes tell.
        QVERIFY2(!bob.waitFor(
                         [&](const Json& e) {
                             return e["event"] == "first-audio" && e["peer"] == fakeAlice.id();
                         },
                         kHandshakeMs)
                      .is_null(),
                 "bob hears alice's voice through the middle");
    }

    // The browser page reads the same code as the bot, from its certificate of this load.
    void theBrowserPageReadsTheSameCode() {
        if (!browserAvailable() || !desktopAvailable()) {
            QFAIL("needs Chromium and an X display: run through scripts/test-environment");
        }
        BrowserPage page;
        ServerProcess server({"--allow-origin", page.origin()});
        BotProcess bot(server.address(), "bot");
        QVERIFY(!bot.waitForEvent("login-success").is_null());
        QUrlQuery settings;
        settings.addQueryItem("server", server.address());
        settings.addQueryItem("name", "chromium");
        BrowserProcess browser(page, settings);
        QVERIFY2(!browser.waitForEvent("login-success", 20000).is_null(), "the page logs in");
        const Json seen = browser.waitFor(
            [&](const Json& e) { return e["event"] == "verification" && e["peer"] == bot.id(); },
            kHandshakeMs);
        QVERIFY2(!seen.is_null(), "the page reads a code");
        const QString pageReads = codeOf(seen);
        QVERIFY2(readable(pageReads), qPrintable(pageReads));
        QCOMPARE(codeOf(verificationOf(bot, browser.id())), pageReads);
    }

    // A file that holds no identity is kept aside as it was, and a new identity is made in
    // its place; the call goes on.
    void aBrokenIdentityFileIsKeptAside() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString path = home.filePath("identity.pem");
        const QByteArray garbage = "-----BEGIN PRIVATE KEY-----\nnot a key\n";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(garbage);
        }
        ServerProcess server;
        BotProcess alice(server.address(), "alice", {"--identity", path});
        QVERIFY(!alice.waitForEvent("login-success").is_null());
        BotProcess bob(server.address(), "bob");
        QVERIFY(!bob.waitForEvent("login-success").is_null());
        QVERIFY(readable(codeOf(verificationOf(alice, bob.id()))));
        QCOMPARE(codeOf(verificationOf(bob, alice.id())), codeOf(verificationOf(alice, bob.id())));

        const QStringList aside = QDir(home.path()).entryList({"identity.pem.unreadable-*"});
        QCOMPARE(aside.size(), 1);
        QFile kept(home.filePath(aside.front()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
        QCOMPARE(unixPermissions(path), kOwnerFile);
        QVERIFY2(alice.log().contains("is no identity"), qPrintable(alice.log()));
    }
};

QTEST_GUILESS_MAIN(VerificationTest)
#include "verification_test.moc"
