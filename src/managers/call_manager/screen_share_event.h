// The events of the call manager's screen-share stream.
#pragma once

#include <QMetaType>
#include <QString>
#include <string>

namespace talvoro {

enum class ScreenShareEvent { start, stop };

// "ScreenShareEvent.start" or "ScreenShareEvent.stop".
inline QString toString(ScreenShareEvent event) {
    return event == ScreenShareEvent::start ? QStringLiteral("ScreenShareEvent.start")
                                            : QStringLiteral("ScreenShareEvent.stop");
}

struct ScreenShareData {
    ScreenShareEvent event;
    std::string userId;
};

}  // namespace talvoro

Q_DECLARE_METATYPE(talvoro::ScreenShareData)
