#include "tools/bot/recording_files.h"

#include <QDir>
#include <QRegularExpression>

namespace talvoro::bot {

std::optional<QString> peerRecordingFile(const QString& directory, const std::string& peerId) {
    static const QRegularExpression safe("^[A-Za-z0-9_-]{1,64}$");
    const QString id = QString::fromStdString(peerId);
    if (!safe.match(id).hasMatch()) {
        return std::nullopt;
    }
    // The prefix keeps a peer called "mix" off the bot's own mix.wav.
    return QDir(directory).filePath("peer-" + id + ".wav");
}

}  // namespace talvoro::bot
