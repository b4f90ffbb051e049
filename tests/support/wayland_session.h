// A Wayland desktop session of the test's own (tests/support/wayland-session): sway on a
// 1280x800 headless output, a session bus, PipeWire, and the ScreenCast portal with its
// wlroots backend. Every process of it ends when the object goes.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace talvoro::testing {

class WaylandSession {
public:
    // How the portal's chooser answers: it picks the one output, or it is dismissed.
    enum class Chooser { Output, Dismissed };
    explicit WaylandSession(Chooser chooser = Chooser::Output);
    ~WaylandSession();  // saves the session's logs beside the test's other artifacts

    [[nodiscard]] bool isReady() const { return m_ready; }
    // The test's environment inside the session: Wayland's variables, no X display.
    [[nodiscard]] QProcessEnvironment environment() const { return m_environment; }
    // Restarts the portal's backend with another chooser, as a desktop that asks anew;
    // true once it is back.
    bool restartBackend(Chooser chooser);
    // What the portal's wlroots backend logged so far.
    [[nodiscard]] QString backendLog() const;
    // The compositor's windows as `swaymsg -t get_tree` gives them.
    [[nodiscard]] QString windowTree() const;
    // A window over the whole output whose white square moves across a black ground;
    // true once the compositor shows it.
    bool showAnimatedWindow();
    // The keyboard as a person's (wtype's virtual keyboard, into the focused window): types
    // `text`, or presses and releases each key of `keys` in turn (XKB's names: "Tab",
    // "space", "Return"); true when the keys were sent.
    bool type(const QString& text) const;
    bool press(const QStringList& keys) const;
    // The output as `grim` captures it, saved as an artifact under `name`.
    QImage screenshot(const QString& name) const;

private:
    QProcess m_session;
    QProcess m_animation;
    QProcessEnvironment m_environment;
    QByteArray m_output;
    QString m_runtime;
    bool m_ready = false;
};

}  // namespace talvoro::testing
