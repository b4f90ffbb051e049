/*
 * Turns the name a login asks for into its normalised form, or into an empty string with the
 * reason.
 */
#include "server/network_text.h"

namespace talvoro::server {

LoginName loginName(const std::string& utf8, int maxCharacters) {
    const QString name = QString::fromStdString(utf8);
    const NameProblem problem = nameProblem(name, maxCharacters);
    return {problem == NameProblem::None ? normalizedName(name).toStdString() : std::string(),
            problem};
}

}  // namespace talvoro::server
