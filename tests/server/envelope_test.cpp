// The server's reading of message text: what counts as JSON at the edges where readers
// differ, and which member a name finds.
#include <QTest>

#include "server/envelope.h"

using namespace talvoro::server;
using Problem = Envelope::Problem;

// QTest carries column values in QVariant, so addColumn and QFETCH below need this enum registered
// as a metatype.
Q_DECLARE_METATYPE(Problem)

class EnvelopeTest : public QObject {
    Q_OBJECT
private slots:
    void readsWhatPeersRead_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Problem>("problem");
        QTest::newRow("spaced object")
            << QByteArray(" {\n\"a\" : [1, -0.5e+3, true, null, {}] }\t") << Problem::None;
        // Well-formed JSON whose top level is no object gets its own verdict, apart from malformed
        // text.
        QTest::newRow("array") << QByteArray("[1]") << Problem::NotAnObject;
        QTest::newRow("empty") << QByteArray("") << Problem::Invalid;
        QTest::newRow("trailing text") << QByteArray("{} x") << Problem::Invalid;
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}") << Problem::Invalid;
        QTest::newRow("leading zero") << QByteArray("{\"a\":01}") << Problem::Invalid;
        QTest::newRow("bare fraction") << QByteArray("{\"a\":1.}") << Problem::Invalid;
        // A double ends near 1.8e308, so 1e999 overflows and is refused, while 1e-999 in the next
        // row underflows to zero and is accepted.
        QTest::newRow("too large a number") << QByteArray("{\"a\":1e999}") << Problem::Invalid;
        QTest::newRow("too small a number reads as zero")
            << QByteArray("{\"a\":1e-999}") << Problem::None;
        QTest::newRow("control character") << QByteArray("{\"a\":\"\x01\"}") << Problem::Invalid;
        // The doubled backslashes leave the escapes in the JSON text itself: d83d and de00
        // together name U+1F600, and the next row has the first half alone.
        QTest::newRow("paired surrogates")
            << QByteArray("{\"a\":\"\\ud83d\\ude00\"}") << Problem::None;
        QTest::newRow("lone surrogate") << QByteArray("{\"a\":\"\\ud83d\"}") << Problem::Invalid;
        QTest::newRow("unknown escape") << QByteArray("{\"a\":\"\\x\"}") << Problem::Invalid;
        QTest::newRow("UTF-8") << QByteArray("{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}")
                               << Problem::None;
        // c0 af spells "/" (0x2f) in two bytes where one is enough, a form UTF-8 forbids.
        QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xc0\xaf\"}") << Problem::Invalid;
        // These three bytes would decode to U+D800, a surrogate, which UTF-8 may not carry.
        QTest::newRow("encoded surrogate")
            << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << Problem::Invalid;
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{}") << Problem::Invalid;
        // The outer object counts as a level: 1 + 31 arrays make 32, the deepest nesting accepted.
        // One more array below is TooDeep, although its brackets balance.
        QTest::newRow("32 deep")
            << QByteArray(31, '[').prepend("{\"a\":").append(QByteArray(31, ']')).append('}')
            << Problem::None;
        QTest::newRow("33 deep")
            << QByteArray(32, '[').prepend("{\"a\":").append(QByteArray(32, ']')).append('}')
            << Problem::TooDeep;
    }
    void readsWhatPeersRead() {
        QFETCH(QByteArray, text);
        QFETCH(Problem, problem);
        QCOMPARE(readEnvelope(std::string_view(text.constData(), text.size())).problem, problem);
    }

    void namesAreDecodedAndTheLastOfTwinsCounts() {
        // The first key is "type" with its t escaped, and targetId comes twice, so a lookup must
        // compare decoded names and return the later value.
        const std::string text =
            "{\"\\u0074ype\":\"offer\",\"targetId\":\"a\",\"targetId\":\"b\\\"c\",\"payload\":{"
            "\"x\":[1]}}";
        const Envelope envelope = readEnvelope(text);
        QCOMPARE(envelope.problem, Problem::None);
        QCOMPARE(decodeString(*envelope.find("type")), std::string("offer"));
        QCOMPARE(decodeString(*envelope.find("targetId")), std::string("b\"c"));
        QCOMPARE(envelope.find("payload")->kind, JsonKind::Object);
        // A member's text is its raw JSON, braces included. The x inside it is not found below,
        // since find looks only at the top level.
        QCOMPARE(envelope.find("payload")->text, std::string_view("{\"x\":[1]}"));
        QVERIFY(envelope.find("x") == nullptr);
    }
};

// No application object is created, as these tests need no event loop.
QTEST_APPLESS_MAIN(EnvelopeTest)
#include "envelope_test.moc"
