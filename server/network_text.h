// Texts that come from the network, made safe: user names to show to others here, values
// for the log in common/printable_text.h.
#pragma once

#include <string>

#include "common/display_name.h"
#include "common/printable_text.h"

namespace talvoro::server {

// The name a login asks for, as others get to see it (see common/display_name.h), or why
// it cannot be one: nothing visible in it, or more than `maxCharacters` characters (code
// points, not bytes) once normalised.
struct LoginName {
    std::string shown;
    NameProblem problem = NameProblem::None;
};
LoginName loginName(const std::string& utf8, int maxCharacters);

}  // namespace talvoro::server
