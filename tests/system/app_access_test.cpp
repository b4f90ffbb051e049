// The application as a keyboard user and a screen reader user meet it, in real calls with
// bots under the test's X display: every step done with keys alone and seen by the others,
// the accessibility tree as AT-SPI gives it to a screen reader, the room's scroll bar, the
// login form's words about what was typed. Screenshots go to the artifacts.
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <vector>

#include "accessibility.h"
#include "app_window.h"
#include "artifacts.h"
#include "bot_process.h"
#include "server_process.h"
#include "sound_server.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

QString windowId(AppWindow& app) {
    return runTool("xdotool", {"search", "--pid", QString::number(app.process.processId()),
                               "--name", "^Talvoro"})
        .section('\n', 0, 0);
}

QString windowTitle(AppWindow& app) {
    return runTool("xdotool", {"getwindowname", windowId(app)});
}

// The application ("alice", tile 0) beside bots, in join order; the accessibility bus is
// up before the window starts, so that the window publishes its tree there.
struct Room {
    bool start(const std::vector<QStringList>& botArguments) {
        if (!a11y.running() || !app.hasWindow()) {
            return false;
        }
        // As a desktop gives the focus to the window one types into: the window's shortcuts
        // (Ctrl+M, F11, Esc) count only in the focused window, typing does anyway.
        runTool("xdotool", {"windowfocus", "--sync", windowId(app)});
        for (std::size_t i = 0; i < botArguments.size(); ++i) {
            const QString& name = names[int(i)];
            bots.push_back(std::make_unique<BotProcess>(
                server.address(), name,
                QStringList{"--tone", QString::number(500 + 100 * i)} + botArguments[i],
                headlessEnvironment()));
            if (bots.back()->waitForEvent("login-success").is_null() ||
                !bots.back()->waitForRemoteStreams(int(i))) {
                return false;
            }
        }
        return true;
    }
    // Waits until every bot has the application's stream.
    bool everyoneHasTheApp() {
        for (auto& bot : bots) {
            if (!bot->waitForRemoteStreams(int(bots.size()), 15000)) {
                return false;
            }
        }
        return true;
    }
    [[nodiscard]] qint64 pid() const { return app.process.processId(); }
    std::optional<AccessibleNode> focused() { return a11y.focused(pid()); }
    QString focusedName() {
        const auto node = focused();
        return node ? node->name : QString("(nothing)");
    }
    // Presses `key` (Tab, shift+Tab) until the control named `name` has the focus.
    bool moveFocusTo(const QString& name, const QString& key = "Tab", int limit = 16) {
        for (int i = 0; i < limit; ++i) {
            if (focusedName() == name) {
                return true;
            }
            app.key(key);
        }
        return focusedName() == name;
    }
    std::optional<AccessibleNode> find(const QString& role, const QString& name) {
        for (AccessibleNode& node : a11y.shown(pid())) {
            if (node.role == role && node.name == name) {
                return std::move(node);
            }
        }
        return std::nullopt;
    }
    // Waits until a shown object of `role` named `name` satisfies `wanted`.
    bool waitFor(const QString& role, const QString& name,
                 const std::function<bool(const AccessibleNode&)>& wanted = {},
                 int timeoutMs = 10000) {
        return QTest::qWaitFor(
            [&] {
                const auto node = find(role, name);
                return node && (!wanted || wanted(*node));
            },
            timeoutMs);
    }

    const QStringList names{"first", "second", "third", "fourth", "fifth"};
    ServerProcess server;
    VirtualMicrophone microphone{400};
    AccessibilityBus a11y;
    AppWindow app;
    std::vector<std::unique_ptr<BotProcess>> bots;
};

// A bot's last heard level of `peer` in its statistics, once a new report satisfies `wanted`.
bool botHears(BotProcess& bot, const std::string& peer, const std::function<bool(double)>& wanted,
              int timeoutMs = 15000) {
    const std::size_t seen = bot.events("stats").size();
    return QTest::qWaitFor(
        [&] {
            const auto stats = bot.events("stats");
            for (std::size_t i = seen; i < stats.size(); ++i) {
                if (wanted(stats[i]["levels"].value(peer, 0.0))) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool isDarkAround(const QImage& image, QPoint at) {
    return isDark(image.pixel(at));
}

// The tile shows its user's initial: white strokes in its middle, where a tile bound to a
// stream of sound alone would be black.
bool showsInitial(const QImage& image, const QRect& tile) {
    const int half = std::min(tile.width(), tile.height()) / 10;
    for (int y = tile.center().y() - half; y <= tile.center().y() + half; ++y) {
        for (int x = tile.center().x() - half; x <= tile.center().x() + half; ++x) {
            if (image.valid(x, y) && qGray(image.pixel(x, y)) > 200) {
                return true;
            }
        }
    }
    return false;
}

QString list(const std::vector<AccessibleNode>& nodes) {
    QStringList lines;
    for (const AccessibleNode& node : nodes) {
        lines << QString(node.depth * 2, ' ') + node.describe();
    }
    return lines.join('\n');
}

// Controls a screen reader lands on: each needs a name of its own.
bool isControl(const AccessibleNode& node) {
    static const QStringList roles{"push button", "toggle button", "text",      "slider",
                                   "scroll bar",  "check box",     "combo box", "spin button"};
    return roles.contains(node.role);
}

// An icon font's ligature read out as a name: the icons the window draws.
bool isLigature(const QString& name) {
    static const QStringList icons{"mic",
                                   "mic_off",
                                   "mic_none",
                                   "screen_share",
                                   "call_end",
                                   "settings",
                                   "person",
                                   "dns",
                                   "volume_up",
                                   "volume_off",
                                   "close",
                                   "fullscreen",
                                   "fullscreen_exit",
                                   "signal_cellular_alt"};
    return icons.contains(name);
}

QString unnamedControls(const std::vector<AccessibleNode>& nodes) {
    QStringList bad;
    QStringList roles;  // of the node's ancestors, by depth
    for (const AccessibleNode& node : nodes) {
        roles.resize(node.depth);
        const bool inComboBox = roles.contains("combo box");  // its shown text, read with it
        roles << node.role;
        if (isControl(node) && !inComboBox &&
            (node.name.trimmed().isEmpty() || isLigature(node.name))) {
            bad << node.describe();
        }
        if (!isControl(node) && isLigature(node.name)) {
            bad << node.describe();
        }
    }
    return bad.join("; ");
}

}  // namespace

class AppAccessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!desktopAvailable() || !soundServerRunning()) {
            QFAIL("needs an X display, xdotool and PulseAudio: run through scripts/test");
        }
        if (!QFile::exists("/usr/libexec/at-spi-bus-launcher") ||
            runTool("/usr/bin/python3", {"-c", "import pyatspi; print('ok')"}) != "ok") {
            QFAIL("needs at-spi2-core and python3-pyatspi: scripts/install-deps installs them");
        }
    }

    // A call from the keyboard alone: join, mute and unmute, watch a screen, open the viewer,
    // go full screen and back, close it, change a volume, leave. Each step is checked in
    // what the others hear and see, or in the window.
    void keyboardAlone() {
        Room room;
        QVERIFY(room.start({{"--share", "640x360@10"}, {}}));
        const std::string first = room.bots[0]->id();
        const std::string second = room.bots[1]->id();

        // The focus starts in the name field; Tab leads to the address, Enter joins.
        QCOMPARE(room.focusedName(), QString("Username"));
        room.app.type("alice");
        room.app.key("Tab");
        QCOMPARE(room.focusedName(), QString("Server Address"));
        room.app.key("ctrl+a");
        room.app.type(room.server.address());
        room.app.screenshot("keyboard-form");
        room.app.key("Return");
        QVERIFY2(
            room.app.events.waitFor([](const Json& e) { return e["event"] == "login-success"; })
                .is_object(),
            "Enter in the address field joins");
        QVERIFY(room.everyoneHasTheApp());
        const std::string app = room.app.id().toStdString();
        QVERIFY2(QTest::qWaitFor(
                     [&] { return windowTitle(room.app) == "Talvoro – " + room.server.address(); },
                     5000),
                 qPrintable(windowTitle(room.app)));

        // In the call the keyboard starts at the microphone, drawn as focused.
        QVERIFY(QTest::qWaitFor([&] { return room.focusedName() == "Mute microphone"; }, 5000));
        room.app.screenshot("keyboard-room");

        // Tab visits the controls as they are laid out: the tool bar, the tiles row by row,
        // then the bar under them, the chat at its end.
        const QStringList order{"Deafen",          "Settings",         "Watch first's screen",
                                "Mute first",      "Volume of first",  "Boost of first",
                                "Mute second",     "Volume of second", "Boost of second",
                                "Mute microphone", "Share screen",     "Leave call",
                                "Open chat"};
        QStringList visited;
        for (int i = 0; i < order.size(); ++i) {
            room.app.key("Tab");
            visited << room.focusedName();
        }
        QStringList expected = order.mid(order.indexOf("Mute microphone") + 1) +
                               order.mid(0, order.indexOf("Mute microphone") + 1);
        QCOMPARE(visited, expected);

        struct Step {
            const char* what;
            QString focus;  // reached with Tab first; empty: a shortcut, wherever the focus is
            QString keys;
            std::function<bool()> done;
        };
        const std::vector<Step> steps{
            {"Ctrl+M mutes: the bots hear silence",
             {},
             "ctrl+m",
             [&] {
                 return botHears(*room.bots[0], app, [](double l) { return l < 0.005; }) &&
                        botHears(*room.bots[1], app, [](double l) { return l < 0.005; });
             }},
            {"Ctrl+M again: they hear the application",
             {},
             "ctrl+m",
             [&] { return botHears(*room.bots[0], app, [](double l) { return l > 0.02; }); }},
            {"Space on Watch: the first bot sends its screen, its tile is in sight and takes "
             "the focus that Watch had",
             "Watch first's screen", "space",
             [&] {
                 return room.app.waitUntilShown(
                            "keyboard-watching",
                            [&](const QImage& image) {
                                return !isDarkAround(image, room.app.tileBackground(2));
                            },
                            15000) &&
                        QTest::qWaitFor(
                            [&] { return room.focusedName() == "Show first's Screen full window"; },
                            5000);
             }},
            {"Tab goes from the first bot's controls to its screen's, as they are laid out",
             "Boost of first", "Tab",
             [&] { return room.focusedName() == "Show first's Screen full window"; }},
            {"Space on the screen's full-window button opens the viewer",
             "Show first's Screen full window", "space",
             [&] { return room.waitFor("push button", "Close viewer"); }},
            {"F11 goes full screen: the title bar goes",
             {},
             "F11",
             [&] {
                 return QTest::qWaitFor([&] { return !room.find("push button", "Close viewer"); },
                                        5000) &&
                        room.waitFor("push button", "Leave full screen");
             }},
            {"F11 again comes back",
             {},
             "F11",
             [&] { return room.waitFor("push button", "Close viewer"); }},
            {"Esc closes the viewer: the room is back",
             {},
             "Escape",
             [&] {
                 // The viewer's own bar has a "Mute microphone" too: it must be gone.
                 return QTest::qWaitFor(
                            [&] { return !room.find("push button", "Back to the room"); }, 5000) &&
                        room.waitFor("push button", "Mute microphone");
             }},
            {"Left on the second bot's volume turns it down from 1.0", "Volume of second",
             "Left Left Left",
             [&] {
                 return room.waitFor("slider", "Volume of second", [](const AccessibleNode& n) {
                     return n.value && std::abs(*n.value - 0.7) < 0.01;
                 });
             }},
            {"Space on the first bot's mute control mutes it", "Mute first", "space",
             [&] { return room.waitFor("push button", "Unmute first"); }},
            {"Space on Open chat: the field takes the focus, Enter sends what is typed there, "
             "and Tab leads out of it",
             "Open chat", "space",
             [&] {
                 if (!QTest::qWaitFor([&] { return room.focusedName() == "Message everyone"; },
                                      5000)) {
                     return false;
                 }
                 room.app.type("typed in the room");
                 room.app.key("Return");
                 const bool received =
                     !room.bots[0]
                          ->waitFor([](const Json& e) {
                              return e["event"] == "chat" && e["text"] == "typed in the room";
                          })
                          .is_null();
                 room.app.key("Tab");
                 return received && room.focusedName() != "Message everyone";
             }},
            {"Space on Leave: the bots see the application leave, the form takes the name",
             "Leave call", "space",
             [&] {
                 return !room.bots[0]
                             ->waitFor([&](const Json& e) {
                                 return e["event"] == "user-left" && e["id"] == app;
                             })
                             .is_null() &&
                        QTest::qWaitFor([&] { return room.focusedName() == "Username"; }, 5000) &&
                        windowTitle(room.app) == "Talvoro";
             }},
        };
        int index = 0;
        for (const Step& step : steps) {
            if (!step.focus.isEmpty()) {
                QVERIFY2(room.moveFocusTo(step.focus),
                         qPrintable(QString(step.what) + ": Tab never reached " + step.focus +
                                    ", it stays at " + room.focusedName()));
            }
            for (const QString& key : step.keys.split(' ')) {
                room.app.key(key);
            }
            const bool done = step.done();
            room.app.screenshot(QString("keyboard-step-%1").arg(++index));
            QVERIFY2(done, step.what);
        }
    }

    // What a screen reader gets: the form, a room of three with a watched screen, the viewer.
    // Every control named, no icon read out by its ligature, each tile described in words.
    void accessibilityTree() {
        Room room;
        QVERIFY(room.start({{"--share", "640x360@10"}, {}}));

        QVERIFY(room.waitFor("push button", "Join Room"));
        std::vector<AccessibleNode> form = room.a11y.shown(room.pid());
        saveArtifact("form-tree.txt", list(form).toUtf8());
        QVERIFY2(unnamedControls(form).isEmpty(), qPrintable(unnamedControls(form)));
        QStringList controls;
        for (const AccessibleNode& node : form) {
            if (isControl(node)) {
                controls << node.role + ": " + node.name;
            }
        }
        QCOMPARE(controls, (QStringList{"push button: Settings", "text: Username",
                                        "text: Server Address", "push button: Join Room"}));

        QVERIFY(room.app.join(room.server.address(), "alice"));
        QVERIFY(room.everyoneHasTheApp());
        room.app.click(room.app.watchButton(1));
        QVERIFY(room.waitFor("panel", "first's Screen", {}, 15000));
        room.app.click(room.app.muteControl(3));  // the second bot's, after the screen
        // Pings arrive with the statistics: wait for both users' descriptions to carry one.
        const QRegularExpression firstDescription(
            "^first, (speaking, )?sharing a screen, ping \\d+ ms$");
        const QRegularExpression secondDescription(
            "^second, (speaking, )?muted by you, ping \\d+ ms$");
        QVERIFY2(room.waitFor(
                     "panel", "second",
                     [&](const AccessibleNode& n) {
                         return secondDescription.match(n.description).hasMatch();
                     },
                     15000),
                 qPrintable(list(room.a11y.shown(room.pid()))));
        room.app.screenshot("tree-room");
        std::vector<AccessibleNode> inRoom = room.a11y.shown(room.pid());
        saveArtifact("room-tree.txt", list(inRoom).toUtf8());
        QVERIFY2(unnamedControls(inRoom).isEmpty(), qPrintable(unnamedControls(inRoom)));
        QStringList tiles;
        for (const AccessibleNode& node : inRoom) {
            if (node.role == "panel") {
                tiles << node.name;
                if (node.name == "first") {
                    QVERIFY2(firstDescription.match(node.description).hasMatch(),
                             qPrintable(node.describe()));
                } else if (node.name == "first's Screen") {
                    QCOMPARE(node.description, QString("first's Screen"));
                } else if (node.name == "alice (You)") {
                    QVERIFY2(QRegularExpression("^alice \\(You\\)(, speaking)?$")
                                 .match(node.description)
                                 .hasMatch(),
                             qPrintable(node.describe()));
                }
            }
        }
        QCOMPARE(tiles, (QStringList{"alice (You)", "first", "first's Screen", "second"}));
        for (const auto& [role, name] : std::vector<std::pair<QString, QString>>{
                 {"push button", "Mute microphone"},
                 {"push button", "Share screen"},
                 {"push button", "Leave call"},
                 {"push button", "Settings"},
                 {"push button", "Deafen"},
                 {"push button", "Mute first"},
                 {"slider", "Volume of first"},
                 {"push button", "Unmute second"},
                 {"slider", "Volume of second"},
                 {"push button", "Show first's Screen full window"},
                 {"push button", "Stop watching first's Screen"}}) {
            QVERIFY2(room.find(role, name), qPrintable(role + " " + name + " in\n" + list(inRoom)));
        }
        // The microphone button says what a press does now.
        room.app.key("ctrl+m");
        QVERIFY(room.waitFor("push button", "Unmute microphone"));
        QVERIFY(room.waitFor("panel", "alice (You)", [](const AccessibleNode& n) {
            return n.description == "alice (You), microphone muted";
        }));

        // The dialogs of the call: their choices named too.
        for (const auto& [button, choice, artifact] :
             std::vector<std::tuple<QPoint, QString, QString>>{
                 {room.app.settingsButton(), "Microphone", "settings-tree.txt"},
                 {room.app.shareButton(), "Source", "share-dialog-tree.txt"}}) {
            room.app.click(button);
            QVERIFY2(room.waitFor("combo box", choice, {}, 15000), qPrintable(choice));
            std::vector<AccessibleNode> dialog = room.a11y.shown(room.pid());
            saveArtifact(artifact, list(dialog).toUtf8());
            QVERIFY2(unnamedControls(dialog).isEmpty(), qPrintable(unnamedControls(dialog)));
            room.app.key("Escape");
            QVERIFY(QTest::qWaitFor([&] { return !room.find("combo box", choice); }, 5000));
        }

        room.app.click(room.app.fullscreenButton(2));
        QVERIFY(room.waitFor("push button", "Close viewer"));
        room.app.screenshot("tree-viewer");
        std::vector<AccessibleNode> viewer = room.a11y.shown(room.pid());
        saveArtifact("viewer-tree.txt", list(viewer).toUtf8());
        QVERIFY2(unnamedControls(viewer).isEmpty(), qPrintable(unnamedControls(viewer)));
        QVERIFY(room.find("push button", "Full screen"));
    }

    // What the login form makes of what is typed, in the real window with keys alone: a
    // scheme or path typed is taken as meant, a name of blanks is none, and what cannot
    // work is said at its field without a connection. PORT stands for the server's port.
    void typedInput_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("server");  // in the title once joined; empty: no join
        QTest::addColumn<QString>("nameMessage");
        QTest::addColumn<QString>("addressMessage");
        const QString noName = "Enter a name to join.";
        QTest::newRow("ws scheme for this machine") << "alice"
                                                    << "ws://127.0.0.1:PORT"
                                                    << "127.0.0.1:PORT"
                                                    << ""
                                                    << "";
        QTest::newRow("path typed") << "alice"
                                    << "127.0.0.1:PORT/ws"
                                    << "127.0.0.1:PORT"
                                    << ""
                                    << "";
        QTest::newRow("slash typed") << "alice"
                                     << "localhost:PORT/"
                                     << "localhost:PORT"
                                     << ""
                                     << "";
        QTest::newRow("blanks around the name") << "  alice  "
                                                << "127.0.0.1:PORT"
                                                << "127.0.0.1:PORT"
                                                << ""
                                                << "";
        QTest::newRow("no name") << ""
                                 << "127.0.0.1:PORT"
                                 << "" << noName << "";
        QTest::newRow("blanks for a name") << "   "
                                           << "127.0.0.1:PORT"
                                           << "" << noName << "";
        QTest::newRow("ws scheme to another host") << "alice"
                                                   << "ws://talk.example.org"
                                                   << ""
                                                   << ""
                                                   << "Other hosts than this machine need wss://.";
        QTest::newRow("two schemes") << "alice"
                                     << "wss://ws://127.0.0.1:PORT"
                                     << ""
                                     << ""
                                     << "The server address is not valid. Type the server's "
                                        "host and port, such as talk.example.org:8443 or "
                                        "localhost:8080.";
    }
    void typedInput() {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, server);
        QFETCH(QString, nameMessage);
        QFETCH(QString, addressMessage);
        Room room;
        QVERIFY(room.start({{}}));
        const QString port = QString::number(room.server.port());
        address.replace("PORT", port);
        server.replace("PORT", port);

        QCOMPARE(room.focusedName(), QString("Username"));
        if (!name.isEmpty()) {
            room.app.type(name);
        }
        room.app.key("Tab");
        room.app.key("ctrl+a");
        room.app.type(address);
        room.app.key("Return");
        if (!server.isEmpty()) {
            const Json joined = room.bots[0]->waitFor(
                [](const Json& e) { return e["event"] == "user-joined"; }, 15000);
            QVERIFY2(!joined.is_null(), "the bot sees the application join");
            QCOMPARE(QString::fromStdString(joined.value("username", "")), QString("alice"));
            QVERIFY2(QTest::qWaitFor([&] { return windowTitle(room.app) == "Talvoro – " + server; },
                                     5000),
                     qPrintable(windowTitle(room.app)));
            return;
        }
        const auto saysAt = [&](const QString& field, const QString& message) {
            return room.waitFor("text", field,
                                [&](const AccessibleNode& n) { return n.description == message; });
        };
        QVERIFY2(saysAt("Username", nameMessage), "the name field's message");
        QVERIFY2(saysAt("Server Address", addressMessage), "the address field's message");
        room.app.screenshot("said");
        QVERIFY(room.find("push button", "Join Room"));
        QVERIFY2(!room.app.log().contains("[Signaling] Connecting to"), "no connection");
        QVERIFY(room.app.events.events("login-success").empty());
        QCOMPARE(windowTitle(room.app), QString("Talvoro"));
        // The focus is where the first thing to mend is.
        QCOMPARE(room.focusedName(),
                 nameMessage.isEmpty() ? QString("Server Address") : QString("Username"));
    }

    // The scroll bar shows exactly when tiles lie below the window's edge; a screen that
    // starts being watched below the edge is brought into sight.
    void roomScrollBar_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("bots");
        QTest::addColumn<bool>("shown");
        QTest::newRow("4 at 1280x800") << QSize(1280, 800) << 3 << false;
        QTest::newRow("4 at 900x600") << QSize(900, 600) << 3 << true;
        QTest::newRow("2 at 900x600") << QSize(900, 600) << 1 << false;
    }
    void roomScrollBar() {
        QFETCH(QSize, size);
        QFETCH(int, bots);
        QFETCH(bool, shown);
        Room room;
        std::vector<QStringList> arguments(static_cast<std::size_t>(bots));
        arguments.back() = {"--share", "640x360@10"};  // the last one, whose screen lands below
        QVERIFY(room.start(arguments));
        QVERIFY(room.app.resize(size));
        QVERIFY(room.app.join(room.server.address(), "alice"));
        QVERIFY(room.everyoneHasTheApp());
        QVERIFY(room.waitFor("panel", room.names[bots - 1]));
        const auto bar = [&] { return room.find("scroll bar", "Scroll the room"); };
        QVERIFY2(QTest::qWaitFor([&] { return bar().has_value() == shown; }, 5000),
                 qPrintable(list(room.a11y.shown(room.pid()))));
        // Every stream carries sound, none a picture: every tile in sight shows its initial.
        const int roomBottom = size.height() - 72;
        QVERIFY2(room.app.waitUntilShown("room",
                                         [&](const QImage& image) {
                                             for (int i = 0; i <= bots; ++i) {
                                                 const QRect tile = room.app.tile(i);
                                                 if (tile.center().y() < roomBottom &&
                                                     !showsInitial(image, tile)) {
                                                     return false;
                                                 }
                                             }
                                             return true;
                                         }),
                 "initials, not black tiles");

        // Watch the last bot: its screen tile follows its tile, the last of the room.
        const int sharer = bots;
        room.app.click(room.app.watchButton(sharer));
        QVERIFY(room.waitFor("panel", room.names[bots - 1] + "'s Screen", {}, 15000));
        // The screen tile is the last; brought into sight, the room's end is about at the
        // window's (within one spacing).
        const QRect screenTile = room.app.tile(sharer + 1);
        const int shift = std::max(0, screenTile.bottom() + 12 - roomBottom);
        const QPoint picture(screenTile.left() + screenTile.width() / 6,
                             screenTile.center().y() - shift);
        QVERIFY2(room.app.waitUntilShown(
                     "watched", [&](const QImage& image) { return !isDark(image.pixel(picture)); },
                     15000),
                 "the screen tile's picture is in the window");
        QVERIFY2(QTest::qWaitFor([&] { return bar().has_value() == (shown || shift > 0); }, 5000),
                 "the scroll bar once the screen tile is there");
    }
};

QTEST_GUILESS_MAIN(AppAccessTest)
#include "app_access_test.moc"
