#include "server/network_text.h"

#include <QList>
#include <algorithm>

namespace talvoro::server {

namespace {

bool isInvisibleControl(char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool bidiOverride = c >= 0x202A && c <= 0x202E;  // LRE, RLE, PDF, LRO, RLO
    const bool bidiIsolate = c >= 0x2066 && c <= 0x2069;   // LRI, RLI, FSI, PDI
    return control || bidiOverride || bidiIsolate;
}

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
    while (end > begin && isSpace(kept[end - 1])) {
        --end;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()) + begin,
                             end - begin)
        .toStdString();
}

QString printable(std::string_view text, int maxCharacters) {
    const QList<uint> characters =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    QString line;
    for (qsizetype i = 0; i < characters.size() && i < maxCharacters; ++i) {
        const char32_t c = characters[i];
        if (c == '"' || c == '\\') {
            line += '\\';
            line += QChar(static_cast<char16_t>(c));
        } else if (isInvisibleControl(c)) {
            line += QString("\\u%1").arg(static_cast<uint>(c), 4, 16, QChar('0'));
        } else {
            line += QString::fromUcs4(&c, 1);
        }
    }
    if (characters.size() > maxCharacters) {
        line += QString("... (%1 bytes)").arg(text.size());
    }
    return line;
}

}  // namespace talvoro::server
