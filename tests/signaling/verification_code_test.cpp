// The verification code: six digits both ends compute alike from the two fingerprints,
// which changes with either certificate.
#include <QTest>

#include "services/signaling/verification_code.h"

using namespace talvoro::signaling;

// Checks verificationCode and normalizedFingerprint against fixed literals. Qt Test runs
// codesFollowTheRule once for each row that its _data slot adds, and the row's values reach it by
// column name. The rows share no state, so a change to the ordering, hashing or formatting shows
// up as a mismatch in the rows it touches.
class VerificationCodeTest : public QObject {
    Q_OBJECT
private slots:
    // Expected codes: SHA-256 of "<lesser>\n<greater>", first four bytes big-endian, modulo
    // 1 000 000, as "ddd ddd".
    void codesFollowTheRule_data() {
        // QFETCH finds a column by this name and type, so a change here must be made in
        // codesFollowTheRule too.
        QTest::addColumn<QString>("own");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("code");
        QTest::newRow("a pair") << "sha-256 0A:0B"
                                << "sha-256 1C:2D"
                                << "483 669";
        // Swapped arguments give the same text to hash, as the lesser fingerprint goes first from
        // either end.
        QTest::newRow("the same pair from the other end") << "sha-256 1C:2D"
                                                          << "sha-256 0A:0B"
                                                          << "483 669";
        QTest::newRow("another peer") << "sha-256 0A:0B"
                                      << "sha-256 FF:EE"
                                      << "411 125";
        QTest::newRow("neither of the first") << "sha-256 1C:2D"
                                              << "sha-256 FF:EE"
                                              << "757 976";
        // The remainder is 49278, which needs padding to six digits before it is split into
        // groups.
        QTest::newRow("leading zeros are shown") << "sha-256 0A:0B"
                                                 << "sha-256 16:00"
                                                 << "049 278";
        // Case and outer spaces must be evened out before hashing, since 0a and 0A are different
        // bytes.
        QTest::newRow("written otherwise, the same certificates") << " SHA-256 0a:0b "
                                                                  << "sha-256 1c:2d"
                                                                  << "483 669";
    }
    void codesFollowTheRule() {
        QFETCH(QString, own);
        QFETCH(QString, peer);
        QFETCH(QString, code);
        QCOMPARE(QString::fromStdString(verificationCode(own.toStdString(), peer.toStdString())),
                 code);
    }

    void fingerprintsAreWrittenOneWay() {
        QCOMPARE(normalizedFingerprint(" SHA-256 ab:cd:EF "), std::string("sha-256 AB:CD:EF"));
        // A fingerprint already in the normal form comes back unchanged.
        QCOMPARE(normalizedFingerprint("sha-256 AB:CD"), std::string("sha-256 AB:CD"));
    }
};

QTEST_GUILESS_MAIN(VerificationCodeTest)
#include "verification_code_test.moc"
