#include "app_window.h"

#include "artifacts.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <cmath>

namespace talvoro::testing {

namespace {

// The window's layout: a 48 px tool bar, tiles of at most 450 px in columns 12 px apart,
// 1.4 times as wide as high, and the 72 px control bar with three 56 px buttons 24 px apart.
constexpr int kHeader = 48;
constexpr int kSpacing = 12;
constexpr double kAspect = 1.4;
constexpr int kControlBar = 72;
constexpr int kBarButtonPitch = 56 + 24;

}  // namespace

// Only standard output is returned, and the exit code is not looked at: a tool that fails or
// cannot start shows up as empty or partial text. Waits at most 10 seconds.
QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool desktopAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") && !runTool("which", {"xdotool"}).isEmpty();
}

AppWindow::AppWindow(const QByteArray& settings, Rendering rendering,
                     const QProcessEnvironment& base) {
    QDir(m_config.path()).mkpath("Talvoro");
    QFile file(m_config.filePath("Talvoro/Talvoro.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(settings) != settings.size()) {
        qFatal("cannot write the application's settings");
    }
    file.close();
    QProcessEnvironment environment = base;
    environment.insert("XDG_CONFIG_HOME", m_config.path());
    // Never the user's; a test's own, with its desktop entries, stays.
    if (!environment.contains("XDG_DATA_HOME") ||
        environment.value("XDG_DATA_HOME") ==
            QProcessEnvironment::systemEnvironment().value("XDG_DATA_HOME")) {
        environment.insert("XDG_DATA_HOME", m_data.path());
    }
    if (rendering == Rendering::Software) {
        environment.insert("QT_QUICK_BACKEND", "software");
        environment.insert("QT_XCB_GL_INTEGRATION", "none");
    } else if (rendering == Rendering::OpenGl) {
        environment.insert("QSG_RHI_BACKEND", "opengl");
    }
    if (rendering != Rendering::Software && environment.contains("ASAN_OPTIONS")) {
        // Mesa's GL driver is unloaded before the leak check at exit, which leaves its own
        // allocations without a module to tell them by. A window that may draw through
        // OpenGL (the application chooses on a machine with a GPU) is checked for memory
        // errors only; one told to draw in software, for leaks too.
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    }
    process.setProcessEnvironment(environment);
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { events.addOutput(process.readAllStandardOutput()); });
    // Looked for a few times a second: every look is a new client of the display. An
    // application that could not reach the display (it refuses a client now and then when
    // busy) is started again.
    for (int attempt = 0; attempt < 3 && m_window.isEmpty(); ++attempt) {
        process.start(TALVORO_APP_PATH, {"--events"});
        (void)QTest::qWaitFor(
            [&] {
                QTest::qWait(200);
                if (process.state() == QProcess::NotRunning) {
                    return true;
                }
                m_window =
                    runTool("xdotool", {"search", "--pid", QString::number(process.processId()),
                                        "--name", "^Talvoro$"})
                        .section('\n', 0, 0);
                return !m_window.isEmpty();
            },
            15000);
    }
    if (!m_window.isEmpty() && events.waitForEvent("window-shown", 15000).is_null()) {
        qWarning("the window never drew its first frame");
        m_window.clear();
    }
}

AppWindow::~AppWindow() {
    // Ended here, not left to the members' destruction: `events` is destroyed before `process`,
    // and output arriving during the shutdown still goes into it. The log is saved last so that it
    // includes what the application wrote while closing.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    saveArtifact("app.log", log().toUtf8());
}

bool AppWindow::join(const QString& serverAddress, const QString& username) {
    // Counted before the button is pressed. Events of earlier logins stay in the log, so only a
    // higher count proves that this one succeeded.
    const int before = logins();
    pressJoin(serverAddress, username);
    return QTest::qWaitFor([&] { return logins() > before; }, 10000);
}

void AppWindow::pressJoin(const QString& serverAddress, const QString& username) {
    const QSize window = size();
    const QPoint centre(window.width() / 2, window.height() / 2);
    if (!username.isEmpty()) {
        click(centre + QPoint(10, -12));        // "Username"
        runTool("xdotool", {"key", "ctrl+a"});  // over a name remembered from before
        type(username);
    }
    if (!serverAddress.isEmpty()) {
        click(centre + QPoint(10, 60));  // "Server Address"
        runTool("xdotool", {"key", "ctrl+a"});
        type(serverAddress);
    }
    click(centre + QPoint(0, 122));  // "Join Room"
}

QString AppWindow::id() const {
    const auto all = events.events("login-success");
    return all.empty() ? QString() : QString::fromStdString(all.back().value("id", ""));
}

int AppWindow::refusals(const std::string& reason) const {
    const auto all = events.events("login-error");
    return int(std::count_if(all.begin(), all.end(),
                             [&](const Json& e) { return e.value("reason", "") == reason; }));
}

void AppWindow::click(QPoint at) {
    runTool("xdotool", {"mousemove", "--window", m_window, QString::number(at.x()),
                        QString::number(at.y()), "click", "1"});
    QTest::qWait(300);
}

void AppWindow::moveMouse(QPoint to) {
    runTool("xdotool",
            {"mousemove", "--window", m_window, QString::number(to.x()), QString::number(to.y())});
}

void AppWindow::drag(QPoint from, QPoint to, const std::function<void()>& halfway) {
    const auto moveTo = [&](QPoint at) {
        runTool("xdotool", {"mousemove", "--window", m_window, QString::number(at.x()),
                            QString::number(at.y())});
        QTest::qWait(40);
    };
    moveTo(from);
    runTool("xdotool", {"mousedown", "1"});
    constexpr int kSteps = 20;
    for (int step = 1; step <= kSteps; ++step) {
        // Multiplied before it is divided, so that rounding does not add up and the last step
        // lands exactly on `to`. From x = 0 to x = 50 the tenth step, where `halfway` runs, is at
        // 25.
        moveTo(from + (to - from) * step / kSteps);
        if (step == kSteps / 2 && halfway) {
            halfway();
        }
    }
    runTool("xdotool", {"mouseup", "1"});
    QTest::qWait(300);
}

void AppWindow::type(const QString& text) {
    runTool("xdotool", {"type", "--delay", "20", text});
}

void AppWindow::key(const QString& name) {
    runTool("xdotool", {"key", name});
}

QSize AppWindow::size() {
    const QString shell = runTool("xdotool", {"getwindowgeometry", "--shell", m_window});
    const auto value = [&](const QString& key) {
        // The tool prints lines such as WIDTH=1000. A key that is not found gives 0, so a failed
        // call yields a size of 0 by 0.
        return QRegularExpression(key + "=(\\d+)").match(shell).captured(1).toInt();
    };
    return {value("WIDTH"), value("HEIGHT")};
}

bool AppWindow::resize(QSize size) {
    runTool("xdotool", {"windowsize", "--sync", m_window, QString::number(size.width()),
                        QString::number(size.height())});
    const bool resized = QTest::qWaitFor([&] { return this->size() == size; }, 5000);
    QTest::qWait(500);  // the window lays itself out again
    return resized;
}

void AppWindow::scrollRoomToEnd(int tiles) {
    const QSize window = size();
    const QRect first = tile(0);
    // The same column count as in tile(); the two must stay in step.
    const int columns = std::max(1, int(std::ceil(window.width() / double(450 + kSpacing))));
    const int rows = (tiles + columns - 1) / columns;
    const int roomHeight = window.height() - kHeader - kControlBar;
    const QPoint inRoom(window.width() / 2, kHeader + roomHeight / 2);
    runTool("xdotool", {"mousemove", "--window", m_window, QString::number(inRoom.x()),
                        QString::number(inRoom.y())});
    runTool("xdotool", {"click", "--repeat", "20", "--delay", "30", "5"});
    QTest::qWait(1500);  // the flick comes to rest against the end
    // Computed, not read from the application. In a window of 1000 by 700 with 7 tiles there are 3
    // rows of 232 + 12 px, 732 in all, and the room is 580 px high, so it is scrolled by 152. A
    // room that fits gives 0.
    m_roomScroll = std::max(0, rows * (first.height() + kSpacing) - roomHeight);
}

QImage AppWindow::screenshot(const QString& name) {
    const QString path = artifactPath(name + ".png");
    QProcess xwd;
    QProcess convert;
    // The pipe has to be set up before either process starts. Both are then waited for, since the
    // file is complete only when the second one has ended; a failed capture gives a null image
    // unless an older file has the same name.
    xwd.setStandardOutputProcess(&convert);
    xwd.start("xwd", {"-id", m_window, "-silent"});
    convert.start("convert", {"xwd:-", path});
    xwd.waitForFinished(10000);
    convert.waitForFinished(10000);
    return QImage(path);
}

bool AppWindow::waitUntilShown(const QString& name, const std::function<bool(const QImage&)>& shows,
                               int timeoutMs) {
    // Each try overwrites the same file, so the last screenshot remains as the artifact, also
    // after a timeout.
    return QTest::qWaitFor([&] { return shows(screenshot(name)); }, timeoutMs);
}

QString AppWindow::log() {
    // Reading empties the process's buffer, so the text is gathered in m_log and each call returns
    // the whole log.
    m_log += QString::fromUtf8(process.readAllStandardError());
    return m_log;
}

QRect AppWindow::tile(int index) {
    const int width = size().width();
    const int columns = std::max(1, int(std::ceil(width / double(450 + kSpacing))));
    // The columns share the width left by the gaps. At 1000 px there are 3, each (1000 - 24) / 3 =
    // 325.3 wide and 232.4 high, so tile 4, in column 1 of row 1, starts at x = 337 and y = 292
    // while unscrolled. Rounding comes last, so that fractions do not pile up over the columns.
    const double tileWidth = (width - kSpacing * (columns - 1)) / double(columns);
    const double tileHeight = tileWidth / kAspect;
    const int column = index % columns;
    const int row = index / columns;
    return QRect(int(column * (tileWidth + kSpacing)),
                 int(kHeader + row * (tileHeight + kSpacing)) - m_roomScroll, int(tileWidth),
                 int(tileHeight));
}

QPoint AppWindow::tileBackground(int index) {
    const QRect area = tile(index);
    return {area.left() + area.width() / 6, area.center().y()};
}

QPoint AppWindow::settingsButton() {
    return {size().width() - kHeader / 2, kHeader / 2};
}

QPoint AppWindow::deafenButton() {
    return settingsButton() - QPoint(kHeader, 0);  // tool buttons are as wide as the bar is high
}

QPoint AppWindow::micButton() {
    return shareButton() - QPoint(kBarButtonPitch, 0);
}

QPoint AppWindow::leaveButton() {
    return shareButton() + QPoint(kBarButtonPitch, 0);
}

QPoint AppWindow::chatButton() {
    const QSize window = size();
    return {window.width() - 24 - 28, window.height() - kControlBar / 2};
}

QRect AppWindow::chatPanel() {
    const QSize window = size();
    return {window.width() - 320, kHeader, 320, window.height() - kHeader - kControlBar};
}

QPoint AppWindow::shareButton() {
    const QSize window = size();
    return {window.width() / 2, window.height() - kControlBar / 2};
}

QPoint AppWindow::muteControl(int tileIndex) {
    const QRect area = tile(tileIndex);
    return {area.left() + 8 + 12, area.bottom() - 20};
}

QPoint AppWindow::volumeSlider(int tileIndex, double value) {
    // The slider fills the strip between the 24 px icon and the 44 px boost button; its
    // groove is inset by its padding and half the handle.
    const QRect area = tile(tileIndex);
    const int grooveLeft = area.left() + 8 + 24 + 5 + 6 + 10;
    const int grooveRight = area.right() - 8 - 44 - 5 - 6 - 10;
    // `value` is a fraction of the groove, from 0 at its left end to 1 at its right. In a tile
    // from x = 0 to 324 the groove runs from 53 to 251, and 0.5 gives 152.
    return {int(grooveLeft + value * (grooveRight - grooveLeft)), area.bottom() - 20};
}

QPoint AppWindow::boostButton(int tileIndex) {
    const QRect area = tile(tileIndex);
    return {area.right() - 8 - 22, area.bottom() - 20};
}

QPoint AppWindow::boostMenuItem(int tileIndex, int item) {
    // The menu opens just above its button: 48 px items within 8 px of padding.
    const QPoint button = boostButton(tileIndex);
    const int menuBottom = button.y() - 12;
    // Counted up from the menu's bottom edge to the middle of the item: item 2, the lowest, is 44
    // px above the button's centre, item 1 is 92 and item 0 is 140.
    return {button.x() + 20, menuBottom - 8 - (2 - item) * 48 - 24};
}

QPoint AppWindow::verifyMenuItem(int tileIndex) {
    return boostMenuItem(tileIndex, 0) - QPoint(0, 48 / 2 + 17 + 48 / 2);
}

QPoint AppWindow::watchButton(int tileIndex) {
    return tile(tileIndex).topRight() + QPoint(-40, 30);
}

QPoint AppWindow::stopWatchingButton(int screenTileIndex) {
    return tile(screenTileIndex).topRight() + QPoint(-32, 32);
}

QPoint AppWindow::fullscreenButton(int screenTileIndex) {
    return stopWatchingButton(screenTileIndex) - QPoint(52, 0);
}

bool AppWindow::clickShareDialogButton(int timeoutMs) {
    QPoint start;
    // Each look takes a new screenshot, and the point found by the last one is kept in `start` for
    // the click.
    if (!QTest::qWaitFor([&] { return !(start = shareDialogButton()).isNull(); }, timeoutMs)) {
        return false;
    }
    click(start);
    return true;
}

QPoint AppWindow::shareDialogButton() {
    // The dialog's highlighted button is the only saturated blue below the tool bar.
    const QImage image = screenshot("share-dialog");
    QPoint sum;
    int count = 0;
    for (int y = kHeader + 20; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qBlue(pixel) > 200 && qRed(pixel) < 80 && qGreen(pixel) > 120) {
                sum += QPoint(x, y);
                ++count;
            }
        }
    }
    // The average of the matching pixels is the button's middle. A null point can stand for "not
    // found" because the search starts below the tool bar and so never yields (0, 0).
    return count > 0 ? sum / count : QPoint();
}

QPoint AppWindow::viewerCloseButton() {
    return {size().width() - 8 - 24, 28};
}

QRect AppWindow::viewerBar() {
    // Four 48 px buttons 8 px apart in a pill with 8 px and 6 px of padding, 16 px above
    // the bottom.
    const QSize window = size();
    const QSize bar(4 * 48 + 3 * 8 + 16, 48 + 12);
    return {QPoint(window.width() / 2 - bar.width() / 2, window.height() - 16 - bar.height()), bar};
}

QPoint AppWindow::viewerBarButton(int index) {
    const QRect bar = viewerBar();
    return {bar.left() + 8 + index * (48 + 8) + 24, bar.center().y()};
}

QPoint AppWindow::viewerFullscreenToggle() {
    const QSize window = size();
    return {window.width() - 16 - 24, window.height() - 16 - 24};
}

}  // namespace talvoro::testing
