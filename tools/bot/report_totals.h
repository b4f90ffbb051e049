// Per-peer totals of the statistics reports the bot prints: a peer may send video on more
// than one section (a screen and a camera, or two of each), and all of it counts.
#pragma once

#include "common/json.h"

namespace talvoro::bot {

// Adds each number of `values` to the same member of `total`; a null `total` becomes `values`.
void addUp(Json& total, const Json& values);

}  // namespace talvoro::bot
