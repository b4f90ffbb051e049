// The rule for names, as the form checks them and the room is shown them: names made to
// deceive (invisible, blank, stacked, overlong) and names of real scripts that must pass.
#include <QTest>

#include "common/display_name.h"

using namespace talvoro;

Q_DECLARE_METATYPE(talvoro::NameProblem)

class DisplayNameTest : public QObject {
    Q_OBJECT
private slots:
    void names_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<NameProblem>("problem");
        const auto ok = NameProblem::None;
        const auto invisible = NameProblem::Invisible;
        QTest::newRow("plain") << "Ann"
                               << "Ann" << ok;
        QTest::newRow("zero-width only")
            << QString("\u200B\u200C\u200D\uFEFF\u2060") << "" << invisible;
        QTest::newRow("zero-width inside") << QString("An\u200Bn\u200D") << "Ann" << ok;
        QTest::newRow("soft hyphen, grapheme joiner") << QString("A\u00ADn\u034Fn") << "Ann" << ok;
        QTest::newRow("Hangul filler") << QString("\u3164") << "" << invisible;
        QTest::newRow("Hangul jamo and halfwidth fillers")
            << QString("\u115F\u1160\uFFA0") << "" << invisible;
        QTest::newRow("filler after a name") << QString("Ann\u3164") << "Ann" << ok;
        QTest::newRow("Braille blank") << QString("\u2800\u2800") << "" << invisible;
        QTest::newRow("line and paragraph separators")
            << QString("Ann\u2028Lee\u2029") << "Ann Lee" << ok;
        QTest::newRow("all blanks") << QString("  \t\u00A0\u3000\u2003 ") << "" << invisible;
        QTest::newRow("blanks collapsed") << QString(" Ann \t\u00A0\n Lee  ") << "Ann Lee" << ok;
        QTest::newRow("bidirectional override") << QString("\u202Eecila\u202C") << "ecila" << ok;
        QTest::newRow("tags and variation selectors")
            << QString("Ann\U000E0041\U000E007F\uFE0F") << "Ann" << ok;
        QTest::newRow("control characters") << QString("A\x01n\x7Fn\u0085") << "Ann" << ok;
        QTest::newRow("decomposed becomes composed") << QString("Zoe\u0301") << "Zo\u00E9" << ok;
        QTest::newRow("composed across a zero-width space")
            << QString("e\u200B\u0301") << "\u00E9" << ok;
        QTest::newRow("a stack of marks keeps three")
            << QString("a") + QString(12, QChar(0x0315)) << "a\u0315\u0315\u0315" << ok;
        QTest::newRow("marks on nothing or on a blank")
            << QString("\u0301Ann \u0300Lee") << "Ann Lee" << ok;
        QTest::newRow("marks only") << QString("\u0301\u0302\u0303") << "" << invisible;
        QTest::newRow("Thai vowel and tone")
            << QString("\u0E17\u0E35\u0E48") << "\u0E17\u0E35\u0E48" << ok;
        QTest::newRow("pointed Hebrew, marks in canonical order")
            << QString("\u05E9\u05BC\u05C1\u05B8") << "\u05E9\u05B8\u05BC\u05C1" << ok;
        QTest::newRow("Persian, non-joiner left out")
            << QString("\u0645\u06CC\u200C\u0631\u0648\u0645") << "\u0645\u06CC\u0631\u0648\u0645"
            << ok;
        QTest::newRow("emoji") << QString("\U0001F600 Ann") << "\U0001F600 Ann" << ok;
        QTest::newRow("markup stays text") << "<b>Ann</b>"
                                           << "<b>Ann</b>" << ok;
        QTest::newRow("64 characters") << QString(64, 'a') << QString(64, 'a') << ok;
        QTest::newRow("65 characters")
            << QString(65, 'a') << QString(65, 'a') << NameProblem::TooLong;
        QTest::newRow("64 four-byte characters")
            << QString("\U0001F600").repeated(64) << QString("\U0001F600").repeated(64) << ok;
        QTest::newRow("65 four-byte characters")
            << QString("\U0001F600").repeated(65) << QString("\U0001F600").repeated(65)
            << NameProblem::TooLong;
        QTest::newRow("long only with invisible characters")
            << QString(64, 'a') + QString(100, QChar(0x200B)) << QString(64, 'a') << ok;
    }
    void names() {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(NameProblem, problem);
        QCOMPARE(normalizedName(typed), shown);
        QCOMPARE(nameProblem(typed), problem);
        QCOMPARE(normalizedName(shown), shown);  // shown as it is the next time
    }

    void reasons() {
        QCOMPARE(nameProblemReason(NameProblem::None), "");
        QCOMPARE(nameProblemReason(NameProblem::Invisible), "invalid-name");
        QCOMPARE(nameProblemReason(NameProblem::TooLong), "name-too-long");
        QCOMPARE(nameProblem(QString(30, 'a'), 20), NameProblem::TooLong);
    }

    // What a server announces is shown whatever its length.
    void announcedNamesAreCut_data() {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << QString("\u200BAnn") << "Ann";
        QTest::newRow("a megabyte") << QString(1024 * 1024, 'a') << QString(64, 'a');
        QTest::newRow("cut at a blank") << QString(63, 'a') + " b" << QString(63, 'a');
        QTest::newRow("nothing to see") << QString("\u3164") << "";
    }
    void announcedNamesAreCut() {
        QFETCH(QString, announced);
        QFETCH(QString, shown);
        QCOMPARE(shownName(announced), shown);
    }
};

QTEST_GUILESS_MAIN(DisplayNameTest)
#include "display_name_test.moc"
