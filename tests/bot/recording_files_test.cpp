// The bot's recordings of peers: never one of its own files, never outside the folder,
// whatever id the server gives a peer.
#include <QTest>

#include "tools/bot/recording_files.h"

using namespace talvoro;

// Data-driven: Qt Test runs the check once for each row of the _data function, so a new kind of id
// needs only a new row. Rows with a file name pin the exact path under /rec, and the others pin
// that the id is refused.
class RecordingFilesTest : public QObject {
    Q_OBJECT
private slots:
    void peerFilesStayApartAndInside_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("file");  // empty: not recorded
        QTest::newRow("an id as the server makes them") << "3f2a9c0d5e7b41a8"
                                                        << "/rec/peer-3f2a9c0d5e7b41a8.wav";
        // The bot's own mix is mix.wav, so the peer- prefix is what keeps a peer with this id from
        // writing over it.
        QTest::newRow("the bot's own name") << "mix"
                                            << "/rec/peer-mix.wav";
        QTest::newRow("dashes and underscores") << "a-b_c"
                                                << "/rec/peer-a-b_c.wav";
        // The longest id accepted; the next row is one character longer and refused, so the two
        // together fix the limit.
        QTest::newRow("64 characters")
            << QString(64, 'x') << "/rec/peer-" + QString(64, 'x') + ".wav";
        QTest::newRow("65 characters") << QString(65, 'x') << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("parent folder") << ".."
                                       << "";
        QTest::newRow("a path up") << "../../etc/x"
                                   << "";
        QTest::newRow("a path down") << "a/b"
                                     << "";
        QTest::newRow("absolute") << "/tmp/x"
                                  << "";
        QTest::newRow("backslash") << "a\\b"
                                   << "";
        QTest::newRow("a dot") << "mix.wav"
                               << "";
        QTest::newRow("a space") << "a b"
                                 << "";
        QTest::newRow("not ASCII") << QString::fromUtf8("m\u00efx") << "";
        QTest::newRow("a NUL") << QString("a") + QChar(0) + "b"
                               << "";
    }
    void peerFilesStayApartAndInside() {
        QFETCH(QString, id);
        QFETCH(QString, file);
        // The size is passed along so that a NUL stays in the id: "a", NUL, "b" arrives as three
        // bytes. From the pointer alone the string would end at the NUL and become the acceptable
        // id "a".
        const std::string bytes(id.toUtf8().constData(), id.toUtf8().size());
        // A refusal carries no value and turns into a null QString, which compares equal to the
        // empty file column.
        QCOMPARE(bot::peerRecordingFile("/rec", bytes).value_or(QString()), file);
    }
};

QTEST_GUILESS_MAIN(RecordingFilesTest)
#include "recording_files_test.moc"
