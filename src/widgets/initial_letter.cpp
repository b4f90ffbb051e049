/*
 * Cuts a name at its first grapheme boundary and upper-cases that piece.
 */
#include "widgets/initial_letter.h"

#include <QTextBoundaryFinder>

namespace talvoro {

QString InitialLetter::of(const QString& name) {
    if (name.isEmpty()) {
        return QStringLiteral("?");
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = graphemes.toNextBoundary();
    // With no boundary found (-1), the whole name is taken.
    return name.left(end > 0 ? end : name.size()).toUpper();
}

}  // namespace talvoro
