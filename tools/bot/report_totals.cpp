/*
 * Sums flat JSON objects of numbers into a total the caller keeps.
 */
#include "tools/bot/report_totals.h"

namespace talvoro::bot {

void addUp(Json& total, const Json& values) {
    if (total.is_null()) {
        total = values;
        return;
    }
    for (const auto& [key, value] : values.items()) {
        // A key new to `total` starts at 0.0; integers 2 and 3 become 5.0.
        total[key] = total.value(key, 0.0) + value.get<double>();
    }
}

}  // namespace talvoro::bot
