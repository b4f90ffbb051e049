// The certificates trusted by address: what becomes of a certificate given the one trusted
// for its address, the question a refusal leaves, the answers to it, and how they are kept
// in the settings file.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "managers/call_manager/trusted_certificates.h"

using namespace talvoro;

namespace {

constexpr const char* kFirst =
    "C2:C4:65:23:A9:92:C1:58:0A:52:3E:79:4A:CC:40:5E:70:1A:30:A9:EF:57:F5:A1:50:C6:A2:81:31:DB:"
    "F7:A0";
constexpr const char* kSecond =
    "D6:23:C3:A2:DF:3B:04:C3:CB:1E:F8:37:A6:CD:98:0F:BD:3C:5A:30:B9:4C:9F:CC:CA:AA:DC:02:78:5C:"
    "60:F6";

UntrustedCertificate presented(const QString& address, const QString& fingerprint,
                               std::optional<QString> pinned = std::nullopt) {
    return UntrustedCertificate{address, fingerprint, std::move(pinned), "self-signed"};
}

}  // namespace

class TrustedCertificatesTest : public QObject {
    Q_OBJECT
private slots:
    void decisionByAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<int>("decision");
        // kFirst is trusted for lan.example:8443 only.
        QTest::newRow("unknown address")
            << "other.example:8443" << kFirst << int(TrustDecision::Ask);
        QTest::newRow("same certificate")
            << "lan.example:8443" << kFirst << int(TrustDecision::Accept);
        QTest::newRow("different certificate")
            << "lan.example:8443" << kSecond << int(TrustDecision::Refuse);
        QTest::newRow("same host, other port")
            << "lan.example:9443" << kFirst << int(TrustDecision::Ask);
    }
    void decisionByAddress() {
        QFETCH(QString, address);
        QFETCH(QString, fingerprint);
        QFETCH(int, decision);
        TrustedCertificates trusted;
        QVERIFY(trusted.pin("lan.example:8443", QString(kFirst).toLower()));
        QCOMPARE(int(trusted.decide(address, fingerprint)), decision);
    }

    void onlyFingerprintsArePinned() {
        TrustedCertificates trusted;
        QVERIFY(!trusted.pin("lan.example:8443", "AB:CD"));
        QVERIFY(!trusted.pin("", kFirst));
        QVERIFY(trusted.pins().empty());
    }

    // A first certificate: trusting it pins it for its address and lets the join go on;
    // dismissing it pins nothing.
    void aFirstCertificateIsTrustedOnlyWhenTheUserSaysSo_data() {
        QTest::addColumn<bool>("trust");
        QTest::newRow("trusted") << true;
        QTest::newRow("dismissed") << false;
    }
    void aFirstCertificateIsTrustedOnlyWhenTheUserSaysSo() {
        QFETCH(bool, trust);
        TrustedCertificates trusted;
        QSignalSpy trustedSpy(&trusted, &TrustedCertificates::trusted);
        trusted.ask(presented("lan.example:8443", kFirst));
        QVERIFY(trusted.pending());
        QVERIFY(!trusted.certificateChanged());
        QCOMPARE(trusted.address(), "lan.example:8443");
        QCOMPARE(trusted.fingerprint(), kFirst);
        QCOMPARE(trusted.trustedFingerprint(), "");
        if (trust) {
            trusted.trust();
        } else {
            trusted.dismiss();
        }
        QVERIFY(!trusted.pending());
        QCOMPARE(trustedSpy.count(), trust ? 1 : 0);
        QCOMPARE(trusted.pinFor("lan.example:8443"),
                 trust ? std::optional<QString>(kFirst) : std::nullopt);
    }

    // A changed certificate is never taken in place of the trusted one: "trust" does
    // nothing, and only forgetting the old one (after which the next join asks) changes
    // anything.
    void aChangedCertificateIsNeverTakenInstead() {
        TrustedCertificates trusted;
        QVERIFY(trusted.pin("lan.example:8443", kFirst));
        QSignalSpy trustedSpy(&trusted, &TrustedCertificates::trusted);
        trusted.ask(presented("lan.example:8443", kSecond, QString(kFirst)));
        QVERIFY(trusted.pending() && trusted.certificateChanged());
        QCOMPARE(trusted.trustedFingerprint(), kFirst);
        trusted.trust();
        QVERIFY(trusted.pending());
        QCOMPARE(trustedSpy.count(), 0);
        QCOMPARE(trusted.pinFor("lan.example:8443"), std::optional<QString>(kFirst));
        trusted.forget();
        QVERIFY(!trusted.pending());
        QCOMPARE(trusted.pinFor("lan.example:8443"), std::nullopt);
        QCOMPARE(int(trusted.decide("lan.example:8443", kSecond)), int(TrustDecision::Ask));
        QCOMPARE(trustedSpy.count(), 0);
    }

    // Kept in the settings file, one key per address, read back by the next run; what
    // another window trusted meanwhile stays, and entries that are no fingerprint count
    // for nothing.
    void keptInTheSettingsFile() {
        QTemporaryDir dir;
        const QString file = dir.filePath("Talvoro.conf");
        {
            QSettings edited(file, QSettings::IniFormat);
            edited.setValue("trustedCertificates/broken.example:443", "not a fingerprint");
            edited.setValue("audio/input", "usb");
        }
        TrustedCertificates first;
        first.keepIn(std::make_unique<QSettings>(file, QSettings::IniFormat));
        QVERIFY(first.pins().empty());
        first.ask(presented("[fd00::1]:8443", kFirst));
        first.trust();
        {
            QSettings otherWindow(file, QSettings::IniFormat);
            otherWindow.setValue("trustedCertificates/lan.example:8443", kSecond);
        }
        first.ask(presented("192.168.1.10:8443", kSecond));
        first.trust();

        TrustedCertificates next;
        next.keepIn(std::make_unique<QSettings>(file, QSettings::IniFormat));
        const std::map<QString, QString> expected{{"192.168.1.10:8443", kSecond},
                                                  {"[fd00::1]:8443", kFirst},
                                                  {"lan.example:8443", kSecond}};
        QCOMPARE(next.pins(), expected);
        QCOMPARE(QSettings(file, QSettings::IniFormat).value("audio/input").toString(), "usb");

        next.ask(presented("[fd00::1]:8443", kSecond, QString(kFirst)));
        next.forget();
        first.refresh();
        QCOMPARE(first.pinFor("[fd00::1]:8443"), std::nullopt);
        QCOMPARE(first.pinFor("lan.example:8443"), std::optional<QString>(kSecond));
    }
};

QTEST_GUILESS_MAIN(TrustedCertificatesTest)
#include "trusted_certificates_test.moc"
