// The bot's per-peer totals of inbound video: every section's report counts.
#include <QTest>

#include "json_compare.h"
#include "tools/bot/report_totals.h"

using namespace talvoro;

// Carries one running total through successive bot::addUp calls and compares it after the first
// and the last.
class ReportTotalsTest : public QObject {
    Q_OBJECT
private slots:
    void everyReportOfAPeerIsAddedUp() {
        // Starts with no counters, so the first addUp has to create both.
        Json total;
        bot::addUp(total, Json{{"framesReceived", 40}, {"framesDecoded", 38}});
        COMPARE_JSON(total, (Json{{"framesReceived", 40}, {"framesDecoded", 38}}));
        bot::addUp(total, Json{{"framesReceived", 9}, {"framesDecoded", 9}});
        bot::addUp(total, Json{{"framesReceived", 0}, {"framesDecoded", 0}});
        // 40 + 9 + 0 and 38 + 9 + 0: the report of zeros leaves the sums unchanged.
        COMPARE_JSON(total, (Json{{"framesReceived", 49.0}, {"framesDecoded", 47.0}}));
    }
};

QTEST_GUILESS_MAIN(ReportTotalsTest)
#include "report_totals_test.moc"
