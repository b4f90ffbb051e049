// The call manager as the window creates it: on the application's one WebRTC engine, with
// the user's choices of devices, push-to-talk and notifications and the certificates
// trusted, kept from one run to the next, and its microphone controls offered on the
// session bus.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "managers/call_manager/call_manager.h"
#include "managers/call_manager/call_notices.h"
#include "platform/audio/cue_player.h"
#include "platform/input/session_bus_control.h"

namespace talvoro {

// The process-wide engine, set by main before the window loads.
rtc::Engine& applicationEngine();
void setApplicationEngine(rtc::Engine* engine);

class AppCallManager : public CallManager {
    Q_OBJECT
    QML_NAMED_ELEMENT(CallManager)
    // Desktop notifications while the window is in the background (a CallNotices).
    Q_PROPERTY(QObject* notices READ noticesObject CONSTANT)
    // The server address and name of the last join the server took, for the form at the
    // next start; empty before the first.
    Q_PROPERTY(QString rememberedAddress READ rememberedAddress CONSTANT)
    Q_PROPERTY(QString rememberedName READ rememberedName CONSTANT)
public:
    explicit AppCallManager(QObject* parent = nullptr);
    // The cue player goes before the call manager ends the call: nothing plays after it.
    ~AppCallManager() override { sounds().setPlayer({}); }

private:
    void saveChoices();
    [[nodiscard]] QObject* noticesObject() { return &m_notices; }
    [[nodiscard]] QString rememberedAddress() const { return m_rememberedAddress; }
    [[nodiscard]] QString rememberedName() const { return m_rememberedName; }
    void rememberLogin();

    input::SessionBusControl m_busControl;
    CallNotices m_notices{*this};
    audio::CuePlayer m_cues;
    QString m_rememberedAddress;
    QString m_rememberedName;
};

}  // namespace talvoro
