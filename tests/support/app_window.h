// The real application in a window of the test's X display, used as a person would: by
// typing and clicking at the places where its layout puts things. Screenshots go to the
// build tree's artifacts folder.
#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <functional>

#include "event_log.h"

namespace talvoro::testing {

// Runs a command and returns what it printed, trimmed.
QString runTool(const QString& program, const QStringList& arguments);

// True when an X display and xdotool are there (scripts/test provides both).
bool desktopAvailable();

// The tiles' dark background (and their placeholder), as opposed to the light page or a picture.
inline bool isDark(QRgb pixel) {
    return qRed(pixel) < 60 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

class AppWindow {
public:
    // Starts the application and waits for its window. Each window has a settings file of
    // its own (Talvoro.conf), empty unless `settings` is given, never the user's.
    // How the window draws: as the application chooses for the machine, through OpenGL
    // (Mesa's software driver under Xvfb), or with Qt Quick's own rasteriser and no GL at all.
    // `environment` adds to or overrides the test's own.
    enum class Rendering { Automatic, OpenGl, Software };
    // `base` is the environment it runs in (a Wayland session's, say), the test's own by default.
    explicit AppWindow(const QByteArray& settings = {}, Rendering rendering = Rendering::Automatic,
                       const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment());
    ~AppWindow();  // saves the log beside the screenshots

    [[nodiscard]] bool hasWindow() const { return !m_window.isEmpty(); }
    // The settings file as the application keeps it.
    [[nodiscard]] QString settingsFile() const { return m_config.filePath("Talvoro/Talvoro.conf"); }
    // Its XDG_CONFIG_HOME, where the desktop's choices (mimeapps.list) are read too.
    [[nodiscard]] QString configDirectory() const { return m_config.path(); }
    // Fills the login form and presses "Join Room"; true once logged in. An empty text
    // leaves its field as the form offers it.
    bool join(const QString& serverAddress, const QString& username);
    // The same without waiting for the outcome.
    void pressJoin(const QString& serverAddress, const QString& username);
    // The id of the last login.
    [[nodiscard]] QString id() const;
    // How many times the server took a login, and refused one.
    [[nodiscard]] int logins() const { return int(events.events("login-success").size()); }
    [[nodiscard]] int refusals(const std::string& reason) const;

    void click(QPoint at);
    void moveMouse(QPoint to);
    // Presses at `from`, moves to `to` in small steps and releases; `halfway` runs with the
    // button held, midway.
    void drag(QPoint from, QPoint to, const std::function<void()>& halfway = {});
    void type(const QString& text);
    void key(const QString& name);  // as xdotool names keys, such as "Return"
    QSize size();
    bool resize(QSize size);  // true once the window has the size
    // Scrolls the room to its end with the mouse wheel; the places below follow. The room
    // holds `tiles` tiles.
    void scrollRoomToEnd(int tiles);
    QImage screenshot(const QString& name);
    // Takes screenshots until one satisfies `shows` (the window repaints when it can).
    bool waitUntilShown(const QString& name, const std::function<bool(const QImage&)>& shows,
                        int timeoutMs = 5000);
    // Everything the application logged so far.
    QString log();
    QProcess process;
    // What the application reports of itself (its --events).
    EventLog events;

    // Where things are, for the current window size.
    QRect tile(int index);
    QPoint tileBackground(int index);  // beside the centre, where a placeholder's letter stands
    QPoint settingsButton();           // in the tool bar
    QPoint deafenButton();             // beside it, in a call
    QPoint micButton();
    QPoint shareButton();
    QPoint leaveButton();
    QPoint chatButton();  // at the bar's right end
    QRect chatPanel();    // beside the room while it is open
    QPoint muteControl(int tileIndex);
    QPoint volumeSlider(int tileIndex, double value);
    QPoint boostButton(int tileIndex);
    // An item of the boost menu opened from the button: 0 for 100 %, 1 for 150 %, 2 for 200 %.
    QPoint boostMenuItem(int tileIndex, int item);
    // "Verify…", above the boost's items and their separator in the same menu.
    QPoint verifyMenuItem(int tileIndex);
    QPoint watchButton(int tileIndex);
    QPoint fullscreenButton(int screenTileIndex);
    QPoint stopWatchingButton(int screenTileIndex);
    QPoint shareDialogButton();  // the dialog's "Share"
    // Waits for the open share dialog's "Share" and clicks it: sharing with the defaults.
    bool clickShareDialogButton(int timeoutMs = 15000);
    QPoint viewerCloseButton();
    QPoint viewerFullscreenToggle();
    // The viewer's call bar at the bottom's middle, and its buttons: 0 microphone, 1 deafen,
    // 2 leave, 3 close.
    QRect viewerBar();
    QPoint viewerBarButton(int index);

private:
    QTemporaryDir m_config;
    // Its XDG_DATA_HOME unless the test gives one: its identity and the identities it verified.
    QTemporaryDir m_data;
    QString m_window;
    QString m_log;
    int m_roomScroll = 0;  // how far the room is scrolled down, in pixels
};

}  // namespace talvoro::testing
