// Where the bot writes what it hears: its own files, and one per peer whose name can never
// be one of the bot's own nor lie outside the folder, whatever id the server gives a peer.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace talvoro::bot {

// Everything heard, mixed.
inline constexpr const char* kMixFile = "mix.wav";

// DIRECTORY/peer-ID.wav for an id of 1 to 64 letters, digits, '-' and '_'; none for any
// other id, which names no file.
std::optional<QString> peerRecordingFile(const QString& directory, const std::string& peerId);

}  // namespace talvoro::bot
