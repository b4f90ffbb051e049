// Answers without the candidates of sections bundled onto another's transport.
#include <QTest>

#include "services/signaling/bundled_candidates.h"

using namespace talvoro::signaling;

namespace {

// Session-level lines come first, so a group line a row appends after them still belongs to the
// session.
const std::string kSession = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=candidate:1 1 udp 2122260223 10.0.0.1 40000 typ host\r\n"
    "a=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
const std::string kData =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=candidate:2 1 udp 2122260223 10.0.0.1 40002 typ host\r\n"
    "a=mid:1\r\na=sctp-port:5000\r\n";
// This is kData without its a=candidate line. The comparison is exact, so any other change to
// kData has to be made here too.
const std::string kDataBundled =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\na=sctp-port:5000\r\n";

}  // namespace

class BundledCandidatesTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the function of the same name without "_data" once for each row, and QFETCH
    // finds the columns by these names.
    void onlyTheTransportsSectionKeepsItsCandidates_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("sent");
        QTest::newRow("bundled section")
            << QString::fromStdString(kSession + "a=group:BUNDLE 0 1\r\n" + kAudio + kData)
            << QString::fromStdString(kSession + "a=group:BUNDLE 0 1\r\n" + kAudio + kDataBundled);
        // Mid 1 leads the group, so the audio section loses candidate:1 although it stands first
        // in the description. Order in the group line decides, not order in the text.
        QTest::newRow("the group's first section is the one that keeps them")
            << QString::fromStdString(kSession + "a=group:BUNDLE 1 0\r\n" + kAudio + kData)
            << QString::fromStdString(kSession + "a=group:BUNDLE 1 0\r\n" +
                                      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
                                      "a=rtpmap:111 opus/48000/2\r\n" +
                                      kData);
        QTest::newRow("section outside the group")
            << QString::fromStdString(kSession + "a=group:BUNDLE 0\r\n" + kAudio + kData)
            << QString::fromStdString(kSession + "a=group:BUNDLE 0\r\n" + kAudio + kData);
        QTest::newRow("no BUNDLE at all") << QString::fromStdString(kSession + kAudio + kData)
                                          << QString::fromStdString(kSession + kAudio + kData);
        // The second section names its candidate before its mid, so a section has to be known as a
        // whole before its candidates can be judged. The LF line ends must come back unchanged.
        QTest::newRow("line ends of LF only")
            << "v=0\na=group:BUNDLE 0 1\nm=audio 9 RTP/AVP 0\na=mid:0\na=candidate:1\n"
               "m=video 9 RTP/AVP 96\na=candidate:2\na=mid:1\n"
            << "v=0\na=group:BUNDLE 0 1\nm=audio 9 RTP/AVP 0\na=mid:0\na=candidate:1\n"
               "m=video 9 RTP/AVP 96\na=mid:1\n";
        // After the first m= line the group line counts as part of the audio section, so nothing
        // is bundled and both candidates stay.
        QTest::newRow("a group line among the media is not the session's")
            << QString::fromStdString(kSession + kAudio + "a=group:BUNDLE 0 1\r\n" + kData)
            << QString::fromStdString(kSession + kAudio + "a=group:BUNDLE 0 1\r\n" + kData);
        QTest::newRow("empty") << ""
                               << "";
    }
    void onlyTheTransportsSectionKeepsItsCandidates() {
        QFETCH(QString, answer);
        QFETCH(QString, sent);
        QCOMPARE(QString::fromStdString(withoutBundledCandidates(answer.toStdString())), sent);
    }
};

// Text goes in and text comes out, so the test runs without an application object or event loop.
QTEST_APPLESS_MAIN(BundledCandidatesTest)
#include "bundled_candidates_test.moc"
