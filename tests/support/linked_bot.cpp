/*
 * Creates a control FIFO and starts a bot together with a link command line that is given the
 * FIFO's path, so that impair can change the link while the bot runs.
 */
#include "linked_bot.h"

#include <sys/stat.h>
#include <QFile>

namespace talvoro::testing {

LinkedBot::LinkedBot(const ServerProcess& server, const QTemporaryDir& dir, int index,
                     const QString& name, const QStringList& arguments, Signaling signaling)
    : control(dir.filePath(name + ".control")) {
    ::mkfifo(control.toLocal8Bit().constData(), 0600);
    const QString port = QString::number(server.port());
    QStringList link{TALVORO_IMPAIRED_LINK_PATH};
    if (signaling == Signaling::AsideTheLink) {
        link << "--signaling-aside";
    }
    // The "--" ends the link's own arguments.
    link << QString::number(index) << control << port << "--";
    bot = std::make_unique<BotProcess>("127.0.0.1:" + port, name, arguments, headlessEnvironment(),
                                       link);
}

// Opening a FIFO for writing blocks until some process has it open for reading.
void LinkedBot::impair(const QString& line) const {
    QFile fifo(control);
    if (fifo.open(QIODevice::WriteOnly)) {
        fifo.write((line + "\n").toUtf8());
    }
}

}  // namespace talvoro::testing
