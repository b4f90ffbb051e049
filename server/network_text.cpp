/*
 * Works on code points; control characters go first, so that blanks hidden behind them are trimmed
 * as well.
 */
#include "server/network_text.h"

#include <QList>
#include <algorithm>

namespace talvoro::server {

namespace {

bool isSpace(char32_t c) {
    return QChar::isSpace(c);
}

}  // namespace

std::string sanitizeName(const std::string& utf8, int maxCharacters) {
    QList<uint> kept;
    for (const uint c : QString::fromStdString(utf8).toUcs4()) {
        if (!isInvisibleControl(c)) {
            kept.push_back(c);
        }
    }
    qsizetype begin = 0;
    qsizetype end = kept.size();
    while (begin < end && isSpace(kept[begin])) {
        ++begin;
    }
    end = std::min(end, begin + maxCharacters);
    // Done after the cut, which can bare a new trailing blank: "  Ann Lee" cut to 4 characters
    // leaves "Ann ", then "Ann".
    while (end > begin && isSpace(kept[end - 1])) {
        --end;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()) + begin,
                             end - begin)
        .toStdString();
}

}  // namespace talvoro::server
