// What the listener chose for each person, kept by name: each change alone, out-of-range
// values, names kept apart, and names that only look different counted as one.
#include <QTest>

#include "managers/call_manager/listener_choices.h"

using namespace talvoro;

// Checks ListenerChoices by setting volume, boost and mute under one name and reading the result
// back through knows, of and playoutVolume. Two of the tests are table-driven: a _data function
// fills the rows and the test of the same name runs once per row. ListenerChoice is itself a
// column type in the first table, which is why it must be declared to Qt's metatype system here,
// before addColumn and QFETCH use it. The tests make their own ListenerChoices, so no choice leaks
// from one row to the next.
Q_DECLARE_METATYPE(talvoro::ListenerChoice)

class ListenerChoicesTest : public QObject {
    Q_OBJECT
private slots:
    void changes_data() {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("boost");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<ListenerChoice>("kept");
        QTest::addColumn<double>("playout");
        // The fields are volume, boost and muted, and the playout volume is volume times boost:
        // 0.5 * 2.0 = 1.0.
        QTest::newRow("as chosen") << 0.5 << 2.0 << false << ListenerChoice{0.5, 2.0, false} << 1.0;
        QTest::newRow("half again")
            << 1.0 << 1.5 << false << ListenerChoice{1.0, 1.5, false} << 1.5;
        // Muting does not turn playoutVolume to 0: it stays 0.3 * 1.0, so the volume is still
        // there after unmuting.
        QTest::newRow("muted keeps the volume")
            << 0.3 << 1.0 << true << ListenerChoice{0.3, 1.0, true} << 0.3;
        QTest::newRow("volume above 1")
            << 1.7 << 1.0 << false << ListenerChoice{1.0, 1.0, false} << 1.0;
        QTest::newRow("volume below 0")
            << -0.2 << 2.0 << false << ListenerChoice{0.0, 2.0, false} << 0.0;
        // NaN fails every ordered comparison, so a plain range check could let it through. A NaN
        // volume becomes 0, the silent end, whereas a NaN boost further down becomes 1.0, no
        // boost.
        QTest::newRow("volume NaN")
            << std::nan("") << 2.0 << false << ListenerChoice{0.0, 2.0, false} << 0.0;
        QTest::newRow("boost of 10: the largest")
            << 1.0 << 10.0 << false << ListenerChoice{1.0, 2.0, false} << 2.0;
        // A boost is moved to a step, not just limited to a range: 1.4 is 0.1 from 1.5 but 0.4
        // from 1.0.
        QTest::newRow("boost of 1.4: the nearest")
            << 1.0 << 1.4 << false << ListenerChoice{1.0, 1.5, false} << 1.5;
        QTest::newRow("boost of 0: the least")
            << 1.0 << 0.0 << false << ListenerChoice{1.0, 1.0, false} << 1.0;
        QTest::newRow("boost NaN")
            << 1.0 << std::nan("") << false << ListenerChoice{1.0, 1.0, false} << 1.0;
    }
    void changes() {
        QFETCH(double, volume);
        QFETCH(double, boost);
        QFETCH(bool, muted);
        QFETCH(ListenerChoice, kept);
        QFETCH(double, playout);
        ListenerChoices choices;
        // The setters run one after another on the same name, so a setter that reset the other two
        // fields would fail the comparison with kept.
        choices.setVolume("Bob", volume);
        choices.setBoost("Bob", boost);
        choices.setMuted("Bob", muted);
        QVERIFY(choices.knows("Bob"));
        QCOMPARE(choices.of("Bob"), kept);
        QCOMPARE(choices.of("Bob").playoutVolume(), playout);
    }

    void namesAreKeptApart() {
        ListenerChoices choices;
        QVERIFY(!choices.knows("Ann"));
        // Asking for an unknown name gives full volume, no boost and not muted. The parentheses
        // keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(choices.of("Ann"), (ListenerChoice{1.0, 1.0, false}));
        choices.setBoost("Ann", 2.0);
        choices.setVolume("ann", 0.2);  // another name
        choices.setMuted("Bob", true);
        QCOMPARE(choices.of("Ann"), (ListenerChoice{1.0, 2.0, false}));
        QCOMPARE(choices.of("ann"), (ListenerChoice{0.2, 1.0, false}));
        QCOMPARE(choices.of("Bob"), (ListenerChoice{1.0, 1.0, true}));
        choices.setVolume("Ann", 0.6);  // a later change keeps the others
        QCOMPARE(choices.of("Ann"), (ListenerChoice{0.6, 2.0, false}));
    }

    // A person is known by the name as shown: invisible characters, blanks and another
    // encoding of the same letters make no other person.
    void namesCountAsShown_data() {
        QTest::addColumn<QString>("chosenFor");
        QTest::addColumn<QString>("returnsAs");
        QTest::addColumn<bool>("same");
        QTest::newRow("zero-width space") << "Mallory" << QString("Mallory\u200B") << true;
        QTest::newRow("word joiner inside") << "Mallory" << QString("Mal\u2060lory") << true;
        QTest::newRow("Hangul filler") << "Mallory" << QString("Mallory\u3164") << true;
        // An ordinary space in front and a no-break space (U+00A0) behind are both ignored.
        QTest::newRow("blanks around") << "Mallory" << QString(" Mallory\u00A0") << true;
        // One precomposed é against an e followed by the combining accent U+0301: different bytes
        // in UTF-8, the same letter on screen.
        QTest::newRow("decomposed") << QString("Zo\u00E9") << QString("Zoe\u0301") << true;
        QTest::newRow("another letter case") << "Mallory"
                                             << "mallory" << false;
        QTest::newRow("another name") << "Mallory"
                                      << "Mallory2" << false;
    }
    void namesCountAsShown() {
        QFETCH(QString, chosenFor);
        QFETCH(QString, returnsAs);
        QFETCH(bool, same);
        ListenerChoices choices;
        // All three values are set away from their defaults, so a lookup that misses, giving 1.0,
        // 1.0 and false, cannot pass for one that hits.
        choices.setMuted(chosenFor.toStdString(), true);
        choices.setVolume(chosenFor.toStdString(), 0.3);
        choices.setBoost(chosenFor.toStdString(), 2.0);
        QCOMPARE(choices.knows(returnsAs.toStdString()), same);
        QCOMPARE(choices.of(returnsAs.toStdString()),
                 (same ? ListenerChoice{0.3, 2.0, true} : ListenerChoice{1.0, 1.0, false}));
    }
};

QTEST_GUILESS_MAIN(ListenerChoicesTest)
#include "listener_choices_test.moc"
