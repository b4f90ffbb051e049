#include "common/display_name.h"

#include <QList>

namespace talvoro {

namespace {

// Enough for the scripts that stack marks (Thai tone over vowel, pointed Hebrew); a pile
// of dozens grows into the lines and the avatar above and below it.
constexpr int kMaxMarksPerCharacter = 3;

// Unicode's Default_Ignorable_Code_Point outside the format category: the Hangul fillers,
// the grapheme joiner, variation selectors, tags and their reserved neighbours. Shown as
// nothing, or as a blank that is no space.
bool isIgnorable(char32_t c) {
    return c == 0x034F || c == 0x115F || c == 0x1160 || (c >= 0x17B4 && c <= 0x17B5) ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) ||
           (c >= 0xE0000 && c <= 0xE0FFF);
}

bool isInvisible(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
            return true;
        default:
            break;
    }
    constexpr char32_t brailleBlank = 0x2800;  // a printable character that prints nothing
    return c == brailleBlank || isIgnorable(c) || QChar::isNonCharacter(c);
}

QString fromCodePoints(const QList<char32_t>& codePoints) {
    return QString::fromUcs4(codePoints.constData(), codePoints.size());
}

}  // namespace

QString normalizedName(const QString& name) {
    QList<char32_t> visible;
    for (const char32_t c : name.toUcs4()) {
        if (QChar::isSpace(c)) {  // tabs, line breaks and separators too
            visible.push_back(' ');
        } else if (!isInvisible(c)) {
            visible.push_back(c);
        }
    }
    // Composed only now: an invisible character between a letter and its mark kept them apart.
    const QList<uint> composed =
        fromCodePoints(visible).normalized(QString::NormalizationForm_C).toUcs4();
    QList<char32_t> kept;
    bool onCharacter = false;
    int marks = 0;
    for (const char32_t c : composed) {
        if (c == ' ') {
            if (!kept.isEmpty() && kept.back() != ' ') {
                kept.push_back(' ');
            }
            onCharacter = false;
        } else if (QChar::isMark(c)) {
            if (onCharacter && ++marks <= kMaxMarksPerCharacter) {
                kept.push_back(c);
            }
        } else {
            kept.push_back(c);
            onCharacter = true;
            marks = 0;
        }
    }
    if (!kept.isEmpty() && kept.back() == ' ') {
        kept.pop_back();
    }
    return fromCodePoints(kept);
}

NameProblem nameProblem(const QString& name, int maxCharacters) {
    const QList<uint> characters = normalizedName(name).toUcs4();
    if (characters.isEmpty()) {
        return NameProblem::Invisible;
    }
    return characters.size() > maxCharacters ? NameProblem::TooLong : NameProblem::None;
}

const char* nameProblemReason(NameProblem problem) {
    switch (problem) {
        case NameProblem::None:
            return "";
        case NameProblem::Invisible:
            return "invalid-name";
        case NameProblem::TooLong:
            return "name-too-long";
    }
    return "";
}

QString shownName(const QString& name) {
    const QString normalized = normalizedName(name);
    const QList<uint> characters = normalized.toUcs4();
    if (characters.size() <= kMaxNameCharacters) {
        return normalized;
    }
    QList<char32_t> cut(characters.begin(), characters.begin() + kMaxNameCharacters);
    if (cut.back() == ' ') {
        cut.pop_back();
    }
    return fromCodePoints(cut);
}

}  // namespace talvoro
