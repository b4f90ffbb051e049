// Which peers get 10 ms Opus frames: those whose description takes them, and no others.
#include <QTest>

#include "platform/rtc/opus_frames.h"

using namespace talvoro;
using Parameters = std::map<std::string, std::string>;

// Lets QFETCH and addColumn carry the map as a test column. The alias is needed here because the
// comma in the map's template arguments would split it into two macro arguments.
Q_DECLARE_METATYPE(Parameters)

class OpusFramesTest : public QObject {
    Q_OBJECT
private slots:
    void shortFramesOnlyWherePeerTakesThem_data() {
        QTest::addColumn<Parameters>("peer");
        QTest::addColumn<QString>("ptime");  // empty: none set, the encoder's 20 ms stand
        QTest::newRow("browser default") << Parameters{{"minptime", "10"}, {"useinbandfec", "1"}} << "10";
        // minptime is a lower bound, so 3 admits 10 ms frames; the result is still 10, not 3.
        QTest::newRow("takes even shorter") << Parameters{{"minptime", "3"}} << "10";
        QTest::newRow("takes 20 at least") << Parameters{{"minptime", "20"}} << "";
        QTest::newRow("says nothing") << Parameters{{"useinbandfec", "1"}} << "";
        // A ptime the peer names itself wins: 40 stays, though minptime would allow 10.
        QTest::newRow("asks for 40 itself") << Parameters{{"minptime", "10"}, {"ptime", "40"}} << "40";
        QTest::newRow("asks for 10 itself") << Parameters{{"ptime", "10"}} << "10";
        // The whole value must be a number; the leading 10 does not count.
        QTest::newRow("unreadable") << Parameters{{"minptime", "10ms"}} << "";
        QTest::newRow("empty") << Parameters{{"minptime", ""}} << "";
        QTest::newRow("zero") << Parameters{{"minptime", "0"}} << "";
        QTest::newRow("negative") << Parameters{{"minptime", "-5"}} << "";
        QTest::newRow("beyond int") << Parameters{{"minptime", "99999999999999999999"}} << "";
    }
    void shortFramesOnlyWherePeerTakesThem() {
        QFETCH(Parameters, peer);
        QFETCH(QString, ptime);
        const Parameters result = rtc::withShortFrames(peer);
        // A missing ptime is compared as an empty string, since at() would throw.
        QCOMPARE(QString::fromStdString(result.contains("ptime") ? result.at("ptime") : ""), ptime);
        // What the peer said is otherwise passed on as it was.
        Parameters rest = result;
        Parameters given = peer;
        // Dropped from both maps, as the peer may have sent its own ptime.
        rest.erase("ptime");
        given.erase("ptime");
        QVERIFY(rest == given);
    }
};

QTEST_GUILESS_MAIN(OpusFramesTest)
#include "opus_frames_test.moc"
