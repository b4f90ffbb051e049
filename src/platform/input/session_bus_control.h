// The running application's controls on the session bus, for desktops that give programs
// no keys of other windows (Wayland without the GlobalShortcuts portal): a desktop shortcut
// runs `gdbus call --session --dest org.talvoro.Talvoro --object-path /org/talvoro/Talvoro
// --method org.talvoro.Talvoro.ToggleMicrophone` (or PushToTalk true / false).
//
// Threading: the UI thread only.
#pragma once

#include <QObject>

namespace talvoro::input {

class SessionBusControl : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.talvoro.Talvoro";
    static constexpr const char* kPath = "/org/talvoro/Talvoro";

    explicit SessionBusControl(QObject* parent = nullptr);
    ~SessionBusControl() override;

    // False without a session bus, or while another instance holds the name.
    [[nodiscard]] bool registered() const { return m_registered; }

signals:
    void toggleMicrophoneRequested();
    void pushToTalkRequested(bool held);

private:
    bool m_registered = false;
};

}  // namespace talvoro::input
