// A bot in a network namespace of its own, behind a talvoro-impaired-link whose control
// FIFO the test writes to.
#pragma once

#include <QTemporaryDir>
#include <memory>

#include "bot_process.h"
#include "server_process.h"

namespace talvoro::testing {

struct LinkedBot {
    enum class Signaling { ThroughTheLink, AsideTheLink };
    // Link number `index` (the bot's address is 10.214.INDEX.2); `arguments` go to the bot.
    LinkedBot(const ServerProcess& server, const QTemporaryDir& dir, int index, const QString& name,
              const QStringList& arguments, Signaling signaling = Signaling::ThroughTheLink);

    // Sends one control line to the link, such as "loss 0.1", "reach 10.214.0.1" or
    // "move 10.214.1.3".
    void impair(const QString& line) const;

    QString control;
    std::unique_ptr<BotProcess> bot;
};

}  // namespace talvoro::testing
