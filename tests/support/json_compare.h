// QCOMPARE for JSON values, printing both sides as JSON text on a mismatch.
#pragma once

#include <QTest>

#include "common/json.h"

// Each argument is evaluated once into a local, so a call that takes the next message is not
// repeated when the failure text is built. On a mismatch QVERIFY2 by default returns from the
// calling function, which must therefore return void.
#define COMPARE_JSON(actual, expected)                                                           \
    do {                                                                                         \
        const talvoro::Json actualJson_ = (actual);                                              \
        const talvoro::Json expectedJson_ = (expected);                                          \
        QVERIFY2(actualJson_ == expectedJson_,                                                   \
                 qPrintable(QString::fromStdString("got " + actualJson_.dump() + ", expected " + \
                                                   expectedJson_.dump())));                      \
    } while (false)
