// Verified identities: how the call shows each user's identity (a code to compare, verified,
// or another one than when verified) and what is kept of them, on disk for its owner alone.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "managers/call_manager/call_manager.h"
#include "managers/call_manager/verified_identities.h"
#include "service_fixture.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace talvoro {
class CallManagerTestAccess {
public:
    static SignalingService& signaling(CallManager& m) { return m._signaling; }
};
}  // namespace talvoro

namespace {

constexpr char kAnn[] = "sha-256 1C:2D";
constexpr char kMallory[] = "sha-256 FF:EE";

// A call manager on the fake engine (whose own fingerprint is "sha-256 0A:0B"), in a room
// with Ann, keeping verified identities in `file`.
struct Call {
    explicit Call(const QString& file) : manager(engine, settings(file)) {}

    static CallManagerSettings settings(const QString& file) {
        CallManagerSettings settings;
        settings.signaling = ServiceFixture::fastSettings();
        settings.requestPermission = []() -> QCoro::Task<PermissionStatus> {
            co_return PermissionStatus::Granted;
        };
        settings.verifiedIdentitiesFile = file;
        return settings;
    }

    bool joinWithAnn() {
        QCoro::waitFor(manager.join(server.address().toStdString(), "me"));
        if (!server.waitForFrames(1)) {
            return false;
        }
        server.send(Json{{"type", "login-success"}, {"id", "me"}});
        server.send(
            Json::parse(R"({"type":"existing-users","users":[{"id":"a","username":"Ann"}]})"));
        return QTest::qWaitFor([&] {
            return SignalingTestAccess::connection(CallManagerTestAccess::signaling(manager),
                                                   "a") != nullptr &&
                   manager.remoteUsers.contains("a");
        });
    }

    // Ann's connection finished its DTLS handshake, proving `fingerprint` (none: unreadable).
    void handshake(std::optional<std::string> fingerprint) {
        auto connection =
            SignalingTestAccess::connection(CallManagerTestAccess::signaling(manager), "a");
        static_cast<FakePeerConnection&>(*connection).handlers.onDtlsConnected(fingerprint);
    }

    // Ann's tile's `role` once it says `wanted`; what it said last otherwise.
    QString annTile(const char* role, const QString& wanted) {
        QString last;
        (void)QTest::qWaitFor([&] {
            QAbstractItemModel& tiles = *manager.property("tiles").value<QAbstractItemModel*>();
            for (int row = 0; row < tiles.rowCount(); ++row) {
                const QModelIndex index = tiles.index(row, 0);
                if (tiles.data(index, tiles.roleNames().key("userId")).toString() == "a" &&
                    tiles.data(index, tiles.roleNames().key("kind")).toString() == "user") {
                    last = tiles.data(index, tiles.roleNames().key(role)).toString();
                }
            }
            return last == wanted;
        });
        return last;
    }

    LogCapture log;  // kept out of the test's output
    FakeEngine engine;
    ScriptedServer server;
    CallManager manager;
};

QFileDevice::Permissions unixPermissions(const QString& path) {
    return QFileInfo(path).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

bool logged(const LogCapture& log, const QString& text) {
    return log.lines.join("\n").contains(text);
}

void write(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

}  // namespace

class VerifiedIdentitiesTest : public QObject {
    Q_OBJECT
private slots:
    // A user's code, then verified by the person, then, in a later call, the same name with
    // another certificate: warned of, and unverified until verified again.
    void aVerifiedNameThatChangesIdentityIsFlagged() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString file = home.filePath("data/verified-identities.json");
        {
            Call call(file);
            QVERIFY(call.joinWithAnn());
            QCOMPARE(call.annTile("identity", ""), "");
            call.handshake(kAnn);
            // The code of the fake's "sha-256 0A:0B" with Ann's "sha-256 1C:2D".
            QCOMPARE(call.annTile("verificationCode", "483 669"), "483 669");
            QCOMPARE(call.annTile("identity", "unverified"), "unverified");
            call.manager.markVerified("a", "483 669");
            QCOMPARE(call.annTile("identity", "verified"), "verified");
        }
        QCOMPARE(unixPermissions(file), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(unixPermissions(home.filePath("data")),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            QFile stored(file);
            QVERIFY(stored.open(QIODevice::ReadOnly));
            const Json kept = Json::parse(stored.readAll().toStdString());
            QVERIFY(kept == Json({{"Ann", kAnn}}));
        }
        {
            Call call(file);
            QVERIFY(call.joinWithAnn());
            call.handshake(kAnn);
            QCOMPARE(call.annTile("identity", "verified"), "verified");
        }
        {
            Call call(file);
            QVERIFY(call.joinWithAnn());
            call.handshake(kMallory);
            QCOMPARE(call.annTile("identity", "changed"), "changed");
            QCOMPARE(call.annTile("verificationCode", "411 125"), "411 125");
            // A code read before the identity changed verifies nothing.
            call.manager.markVerified("a", "483 669");
            QVERIFY(call.manager.remoteUsers.get("a")->identity == IdentityState::Changed);
            call.manager.markVerified("a", "411 125");
            QCOMPARE(call.annTile("identity", "verified"), "verified");
        }
        VerifiedIdentities reread(file);
        QCOMPARE(reread.fingerprintOf("Ann"), std::optional<std::string>(kMallory));
    }

    // A certificate that cannot be read gives no code, and nothing to mark verified.
    void anUnreadableCertificateGivesNoCode() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString file = home.filePath("verified.json");
        Call call(file);
        QVERIFY(call.joinWithAnn());
        call.handshake(std::nullopt);
        QCOMPARE(call.annTile("identity", "unreadable"), "unreadable");
        QCOMPARE(call.annTile("verificationCode", ""), "");
        call.manager.markVerified("a", "");
        QCOMPARE(call.annTile("identity", "unreadable"), "unreadable");
        QVERIFY(!QFileInfo::exists(file));
    }

    // Entries that name no fingerprint are left out, with a line in the log; the others stay.
    void aMalformedEntryLosesNoOther() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString file = home.filePath("verified.json");
        write(file, R"({"Ann": "sha-256 1c:2d", "Bob": 7, "Cy": "", "Dee": "sha-256 AA:BB"})");
        LogCapture log;
        VerifiedIdentities stored(file);
        QCOMPARE(stored.stateOf("Ann", kAnn), IdentityState::Verified);
        QCOMPARE(stored.stateOf("Dee", "sha-256 AA:BB"), IdentityState::Verified);
        QCOMPARE(stored.stateOf("Bob", kAnn), IdentityState::Unverified);
        QCOMPARE(stored.stateOf("Cy", kAnn), IdentityState::Unverified);
        QVERIFY(logged(log, "leaving out the entry of Bob"));
        QVERIFY(logged(log, "leaving out the entry of Cy"));
    }

    // A file that is no list of identities at all is kept aside as it was.
    void anUnreadableFileIsKeptAside() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString file = home.filePath("verified.json");
        write(file, "{\"Ann\": ");
        LogCapture log;
        VerifiedIdentities stored(file);
        QCOMPARE(stored.stateOf("Ann", kAnn), IdentityState::Unverified);
        const QStringList aside = QDir(home.path()).entryList({"verified.json.unreadable-*"});
        QCOMPARE(aside.size(), 1);
        QFile kept(home.filePath(aside.front()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{\"Ann\": "));
        QVERIFY(logged(log, "cannot be read"));
        stored.remember("Ann", kAnn);
        QCOMPARE(VerifiedIdentities(file).stateOf("Ann", kAnn), IdentityState::Verified);
    }
};

QTEST_GUILESS_MAIN(VerifiedIdentitiesTest)
#include "verified_identities_test.moc"
