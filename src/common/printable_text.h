// Text from the network as a log line shows it, on the server and in the client alike.
#pragma once

#include <QList>
#include <QString>
#include <string_view>

namespace talvoro {

// Control characters, and the bidirectional overrides and isolates that reorder what
// follows them: invisible, and able to hide or fake what is shown.
inline bool isInvisibleControl(char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool bidiOverride = c >= 0x202A && c <= 0x202E;  // LRE, RLE, PDF, LRO, RLO
    const bool bidiIsolate = c >= 0x2066 && c <= 0x2069;   // LRI, RLI, FSI, PDI
    return control || bidiOverride || bidiIsolate;
}

// `text` for a log line: invisible characters, quotes and backslashes escaped, and cut to
// `maxCharacters` characters with the full size noted, so that a peer can neither forge
// lines nor flood the log.
inline QString printable(std::string_view text, int maxCharacters = 64) {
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

}  // namespace talvoro
