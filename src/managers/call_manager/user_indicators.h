// The live indicators of one user (this user's own under its id), in one record: values that
// its tile observes, made together on first use and released together when the user goes.
#pragma once

#include "common/observable_value.h"

namespace talvoro {

struct UserIndicators {
    ObservableValue* level = nullptr;  // 0.0 to 1.0
    ObservableValue* ping = nullptr;   // milliseconds, or null
    // The share of the voice sent to the user that the user reported lost lately, 0.0 to
    // 1.0, or null before a report.
    ObservableValue* loss = nullptr;

    static UserIndicators madeFor(QObject* owner) {
        return {new ObservableValue(0.0, owner), new ObservableValue(QVariant(), owner),
                new ObservableValue(QVariant(), owner)};
    }
    // Ends their notifications; with `destroy`, they go too, after the events already
    // queued for them.
    void release(bool destroy) const {
        for (ObservableValue* value : {level, ping, loss}) {
            value->release();
            if (destroy) {
                value->deleteLater();
            }
        }
    }
};

}  // namespace talvoro
