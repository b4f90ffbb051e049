// Keeping the DTLS role: which role an answer gives this side, and how a remote description
// that would reverse it is read.
#include <QTest>

#include "services/signaling/dtls_role.h"

using namespace talvoro::signaling;

namespace {

// A description with one "a=setup" per media section, and none at the session level.
std::string described(const std::string& first, const std::string& second) {
    // Both setup values are parameters, so a test builds the expected description with the same
    // function and any difference outside those two lines shows up.
    return "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=setup:" +
           first +
           "\r\na=fingerprint:sha-256 AB:CD\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=setup:" +
           second + "\r\n";
}

}  // namespace

// Qt Test keeps column values in a QVariant, which needs the type declared to hold it.
Q_DECLARE_METATYPE(std::optional<DtlsRole>)

class DtlsRoleTest : public QObject {
    Q_OBJECT
private slots:
    // The active side opens the handshake and is the DTLS client. The same word therefore gives
    // opposite roles depending on who answered: "active" makes this side Client if it answered,
    // and Server if the peer did.
    void theAnswerGivesTheRole_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("answeredByUs");
        QTest::addColumn<std::optional<DtlsRole>>("role");
        QTest::newRow("we answered active") << "active" << true << std::optional(DtlsRole::Client);
        QTest::newRow("we answered passive")
            << "passive" << true << std::optional(DtlsRole::Server);
        QTest::newRow("they answered active")
            << "active" << false << std::optional(DtlsRole::Server);
        QTest::newRow("they answered passive")
            << "passive" << false << std::optional(DtlsRole::Client);
        // "actpass" leaves the choice open, so no role can be read from it and the result is
        // empty.
        QTest::newRow("no role named") << "actpass" << false << std::optional<DtlsRole>();
    }
    void theAnswerGivesTheRole() {
        QFETCH(QString, setup);
        QFETCH(bool, answeredByUs);
        QFETCH(std::optional<DtlsRole>, role);
        const std::string sdp = described(setup.toStdString(), setup.toStdString());
        QCOMPARE(negotiatedDtlsRole(sdp, answeredByUs), role);
        // A description with no setup line also gives no role, whoever answered.
        QCOMPARE(negotiatedDtlsRole("v=0\r\ns=-\r\n", answeredByUs), std::optional<DtlsRole>());
    }

    // What the peer sends, as this side reads it while it holds `ours`.
    void aReversingDescriptionKeepsTheRole_data() {
        QTest::addColumn<bool>("isOffer");
        QTest::addColumn<bool>("weAreClient");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("keptFirst");
        QTest::addColumn<QString>("keptSecond");
        // While this side is the client, the peer has to be passive. Its "active" would make both
        // of them clients, so each section is rewritten to "passive".
        QTest::newRow("answer reversing our client role") << false << true << "active"
                                                          << "active"
                                                          << "passive"
                                                          << "passive";
        QTest::newRow("answer reversing our server role") << false << false << "passive"
                                                          << "passive"
                                                          << "active"
                                                          << "active";
        // The peer's "passive" already fits, so the text stays as it is and the function returns
        // false.
        QTest::newRow("answer keeping our client role") << false << true << "passive"
                                                        << "passive"
                                                        << "passive"
                                                        << "passive";
        // An answer has to name a definite role, so both the open "actpass" and the conflicting
        // "active" become "passive".
        QTest::newRow("answer with actpass, which answers may not name")
            << false << true << "actpass"
            << "active"
            << "passive"
            << "passive";
        // In an offer a conflicting role becomes "actpass" rather than the opposite one: the
        // answering side may then choose, and can keep the role it holds.
        QTest::newRow("offer claiming our client role") << true << true << "active"
                                                        << "active"
                                                        << "actpass"
                                                        << "actpass";
        // Sections are judged one by one: the first is rewritten, and the second, already
        // "actpass", stays.
        QTest::newRow("offer claiming our server role") << true << false << "passive"
                                                        << "actpass"
                                                        << "actpass"
                                                        << "actpass";
        // Neither value stands in the way of staying client, so the mixed pair is left alone and
        // no change is reported.
        QTest::newRow("offer keeping our client role") << true << true << "passive"
                                                       << "actpass"
                                                       << "passive"
                                                       << "actpass";
    }
    void aReversingDescriptionKeepsTheRole() {
        QFETCH(bool, isOffer);
        QFETCH(bool, weAreClient);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, keptFirst);
        QFETCH(QString, keptSecond);
        std::string sdp = described(first.toStdString(), second.toStdString());
        // The description is edited in place. The return value tells whether any section was
        // altered, which the last check works out from the columns.
        const bool changed =
            keepDtlsRole(sdp, isOffer, weAreClient ? DtlsRole::Client : DtlsRole::Server);
        QCOMPARE(sdp, described(keptFirst.toStdString(), keptSecond.toStdString()));
        QCOMPARE(changed, first != keptFirst || second != keptSecond);
    }

    // Only attribute lines count: the same text inside another line is left alone.
    void onlySetupLinesAreRead() {
        // The session name contains the same words, but its line begins with "s=". A plain search
        // and replace would change it too.
        std::string sdp = "v=0\r\ns=a=setup:active\r\nm=audio 9 RTP 0\r\na=setup:active\r\n";
        QVERIFY(keepDtlsRole(sdp, false, DtlsRole::Client));
        QCOMPARE(sdp, "v=0\r\ns=a=setup:active\r\nm=audio 9 RTP 0\r\na=setup:passive\r\n");
    }
};

QTEST_GUILESS_MAIN(DtlsRoleTest)
#include "dtls_role_test.moc"
