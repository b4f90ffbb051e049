// The one rule for a person's name, on the server and in the client alike: what the room
// is shown of it, and what makes it no name at all. The form checks a name by the rule the
// server holds it to, and names that look the same are the same text.
#pragma once

#include <QString>

namespace talvoro {

// The most characters (code points) of a name that the form lets through and the server
// takes unless told otherwise.
inline constexpr int kMaxNameCharacters = 64;

// `name` as it is shown: in NFC; control, format (zero-width, bidirectional) and other
// default-ignorable characters and blank fillers left out; every run of blanks, line and
// paragraph separators included, one space, none at either end; at most three combining
// marks on a character, and none on a blank or on nothing.
[[nodiscard]] QString normalizedName(const QString& name);

enum class NameProblem {
    None,
    Invisible,  // nothing left to see
    TooLong,    // more than the limit's characters once normalised
};
[[nodiscard]] NameProblem nameProblem(const QString& name, int maxCharacters = kMaxNameCharacters);
// The reason a login is refused for it, "invalid-name" or "name-too-long"; empty for none.
[[nodiscard]] const char* nameProblemReason(NameProblem problem);

// A name that a server announces, fit to be shown whatever the server: normalised and cut
// to kMaxNameCharacters.
[[nodiscard]] QString shownName(const QString& name);

}  // namespace talvoro
