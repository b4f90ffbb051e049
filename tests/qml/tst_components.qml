// The window's components in isolation: what each kind of tile shows, the speaking
// border, ping colours, the share dialog's results, the grid's columns, the viewer, the
// settings.
import QtQuick
import QtQuick.Controls
import QtTest
import Talvoro
import "qrc:/Talvoro/screens/home_screen/roomGrid.js" as RoomGrid

TestCase {
    id: testCase
    name: "Components"
    when: windowShown
    visible: true  // so that what the tiles show counts as shown
    width: 900
    height: 700

    Component {
        id: tileComponent
        UserGridItem {
            width: 420
            height: 300
        }
    }
    Component {
        id: observable
        QtObject {
            property var value: null
        }
    }
    Component {
        id: dialogComponent
        ScreenShareDialog {
        }
    }
    Component {
        id: lowArea
        Item {
            width: 600
            height: 250
        }
    }
    Component {
        id: viewerComponent
        ScreenView {
            width: 600
            height: 400
        }
    }
    Component {
        id: loginFormComponent
        LoginForm {
            width: 600
            height: 500
        }
    }
    // Stands in for the application window: records how the viewer asks it to show.
    Component {
        id: fakeWindow
        QtObject {
            property int visibility: Window.Windowed
            property var calls: []
            function showFullScreen() {
                calls.push("full screen");
                visibility = Window.FullScreen;
            }
            function showMaximized() {
                calls.push("maximized");
                visibility = Window.Maximized;
            }
            function showNormal() {
                calls.push("normal");
                visibility = Window.Windowed;
            }
        }
    }
    SignalSpy {
        id: chosenSpy
        signalName: "chosen"
    }
    Component {
        id: settingsComponent
        SettingsDialog {
        }
    }
    // What the settings dialog reads of an AudioDevices.
    Component {
        id: devicesComponent
        QtObject {
            property var inputs: [{
                    "id": "",
                    "name": "Default"
                }, {
                    "id": "usb",
                    "name": "USB Headset"
                }]
            property var outputs: [{
                    "id": "",
                    "name": "Default"
                }]
            property string input: ""
            property string output: ""
            property string notice: ""
            property bool metering: false
            property real inputLevel: 0
            function chooseInput(id) {
                input = id;
            }
            function chooseOutput(id) {
                output = id;
            }
        }
    }

    function value(v) {
        return createTemporaryObject(observable, testCase, {
                "value": v
            });
    }
    function tile(properties) {
        return createTemporaryObject(tileComponent, testCase, properties);
    }

    function test_tileKinds_data() {
        return [{
                "tag": "local",
                "isLocal": true,
                "isScreen": false,
                "badge": false,
                "watch": false,
                "strip": false,
                "screenButtons": false
            }, {
                "tag": "user",
                "isLocal": false,
                "isScreen": false,
                "badge": true,
                "watch": true,
                "strip": true,
                "screenButtons": false
            }, {
                "tag": "screen",
                "isLocal": false,
                "isScreen": true,
                "badge": false,
                "watch": false,
                "strip": false,
                "screenButtons": true
            },];
    }
    function test_tileKinds(data) {
        const t = tile({
                "isLocal": data.isLocal,
                "isScreen": data.isScreen,
                "isSharing": true,
                "name": "ann",
                "ping": value(45),
                "audioLevel": value(0.9),
                "requestShare": () => {},
                "fullscreen": () => {},
                "stopWatching": () => {}
            });
        compare(findChild(t, "pingBadge").visible, data.badge);
        compare(findChild(t, "watchButton").visible, data.watch);
        compare(findChild(t, "controlStrip").visible, data.strip);
        compare(findChild(t, "fullscreenButton").visible && findChild(t, "stopWatchingButton").visible, data.screenButtons);
        compare(findChild(t, "nameLabel").text, data.isScreen ? "ann's Screen" : "ann");
        if (data.isScreen) {
            compare(findChild(t, "border").border.color, Qt.color("red"));  // whatever the level
        }
    }

    function test_watchNeedsTheAction() {
        const t = tile({
                "isSharing": true,
                "requestShare": null
            });
        verify(!findChild(t, "watchButton").visible);
    }

    function test_border_data() {
        return [{
                "tag": "silent",
                "level": 0.05,
                "sharing": false,
                "color": Qt.rgba(0.13, 0.59, 0.95, 0.3),
                "width": 2
            }, {
                "tag": "speaking",
                "level": 0.051,
                "sharing": false,
                "color": Qt.color("green"),
                "width": 4
            }, {
                "tag": "silent sharer",
                "level": 0.05,
                "sharing": true,
                "color": Qt.color("#FFC107"),
                "width": 2
            }, {
                "tag": "speaking sharer",
                "level": 0.051,
                "sharing": true,
                "color": Qt.color("green"),
                "width": 4
            },];
    }
    function test_border(data) {
        const border = findChild(tile({
                    "audioLevel": value(data.level),
                    "isSharing": data.sharing
                }), "border");
        compare(border.border.color, data.color);
        compare(border.border.width, data.width);
    }

    function test_pingColours_data() {
        return [{
                "tag": "99",
                "ms": 99,
                "color": "#4caf50"
            }, {
                "tag": "100",
                "ms": 100,
                "color": "#ffeb3b"
            }, {
                "tag": "199",
                "ms": 199,
                "color": "#ffeb3b"
            }, {
                "tag": "200",
                "ms": 200,
                "color": "#f44336"
            },];
    }
    function test_pingColours(data) {
        const badge = findChild(tile({
                    "ping": value(data.ms)
                }), "pingBadge");
        verify(badge.visible);
        compare(badge.tone, Qt.color(data.color));
    }

    function test_noPingNoBadge() {
        verify(!findChild(tile({
                        "ping": value(null)
                    }), "pingBadge").visible);
    }

    function test_placeholderLetter() {
        compare(findChild(tile({
                        "name": ""
                    }), "placeholder").children[0].text, "?");
        compare(findChild(tile({
                        "name": "bob"
                    }), "placeholder").children[0].text, "B");
    }

    function test_mutedUserSliderIsDisabledAtZero() {
        let asked = null;
        const t = tile({
                "isAudioMuted": true,
                "volume": 0.7,
                "changeMute": muted => asked = muted
            });
        const slider = findChild(t, "volumeSlider");
        verify(!slider.enabled);
        compare(slider.value, 0);
        mouseClick(findChild(t, "muteControl"));
        compare(asked, false);
    }

    function openDialog(sources) {
        const dialog = createTemporaryObject(dialogComponent, testCase, {
                "sources": sources
            });
        chosenSpy.clear();
        chosenSpy.target = dialog;
        dialog.open();
        tryCompare(dialog, "opened", true);
        return dialog;
    }

    function test_dialogDefaults() {
        const dialog = openDialog([{
                    "id": "screen:1",
                    "name": "Screen 1"
                }, {
                    "id": "window:7",
                    "name": "Editor"
                }]);
        findChild(dialog, "startButton").clicked();
        compare(chosenSpy.count, 1);
        compare(Array.from(chosenSpy.signalArguments[0]), ["screen:1", 1920, 1080, 30]);
    }

    function test_dialogChoices() {
        const dialog = openDialog([{
                    "id": "screen:1",
                    "name": "Screen 1"
                }, {
                    "id": "window:7",
                    "name": "Editor"
                }]);
        findChild(dialog, "sourceBox").activated(1);
        findChild(dialog, "resolutionBox").activated(0);   // 720p (HD)
        findChild(dialog, "frameRateBox").activated(2);    // 60 FPS (Smooth)
        findChild(dialog, "bitrateBox").activated(4);      // 8.0 Mbps: shown, never returned
        compare(findChild(dialog, "bitrateBox").currentText, "8.0 Mbps (Ultra)");
        findChild(dialog, "startButton").clicked();
        compare(Array.from(chosenSpy.signalArguments[0]), ["window:7", 1280, 720, 60]);
        dialog.open();  // every opening starts afresh
        tryCompare(dialog, "opened", true);
        compare(findChild(dialog, "resolutionBox").currentText, "1080p (FHD)");
        compare(findChild(dialog, "frameRateBox").currentText, "30 FPS (Standard)");
        compare(findChild(dialog, "bitrateBox").currentText, "2.0 Mbps (Standard)");
        compare(findChild(dialog, "sourceBox").currentIndex, 0);
    }

    function test_dialogWithoutSources() {
        const dialog = openDialog([]);
        findChild(dialog, "startButton").clicked();
        compare(chosenSpy.count, 0);
        verify(dialog.opened);
        findChild(dialog, "cancelButton").clicked();
        tryCompare(dialog, "visible", false);
        compare(chosenSpy.count, 0);
    }

    function test_dialogSourcesArrivingWhileOpen() {
        const dialog = openDialog([]);
        dialog.sources = [{
                "id": "screen:1",
                "name": "Screen 1"
            }];
        findChild(dialog, "startButton").clicked();
        compare(Array.from(chosenSpy.signalArguments[0]), ["screen:1", 1920, 1080, 30]);
    }

    // The meter runs while the dialog is shown; a microphone chosen with the keyboard goes
    // to the model, and when the model falls back to the default the box follows and says why.
    function test_settingsFollowTheDevices() {
        const devices = createTemporaryObject(devicesComponent, testCase);
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "devices": devices
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        compare(devices.metering, true);
        const box = findChild(dialog, "microphoneBox");
        const notice = findChild(dialog, "deviceNotice");
        compare(notice.visible, false);
        box.forceActiveFocus();
        keyClick(Qt.Key_Down);
        compare(devices.input, "usb");
        compare(box.currentText, "USB Headset");
        devices.input = "";
        devices.notice = "\"USB Headset\" is gone: using the default microphone.";
        compare(box.currentText, "Default");
        compare(notice.visible, true);
        compare(notice.text, "\"USB Headset\" is gone: using the default microphone.");
        dialog.close();
        tryCompare(devices, "metering", false);
    }

    function test_loginRefusal_data() {
        return [{
                "tag": "none",
                "refusal": "",
                "text": "",
                "shown": false
            }, {
                "tag": "room-full",
                "refusal": "room-full",
                "text": "The room is full. Try again later.",
                "shown": true
            }, {
                "tag": "too-many-connections",
                "refusal": "too-many-connections",
                "text": "Too many connections from your network. Try again later.",
                "shown": true
            }, {
                "tag": "password-required",
                "refusal": "password-required",
                "text": "This room needs a password.",
                "shown": true
            }, {
                "tag": "wrong-password",
                "refusal": "wrong-password",
                "text": "The password is wrong.",
                "shown": true
            }, {
                "tag": "unknown, markup",
                "refusal": "<b>x</b>",
                "text": "The server refused to let you in.",
                "shown": true
            },];
    }
    function test_loginRefusal(data) {
        const form = createTemporaryObject(loginFormComponent, testCase, {
                "refusal": data.refusal
            });
        const label = findChild(form, "refusalLabel");
        compare(label.text, data.text);
        compare(label.visible, data.shown);
        compare(label.textFormat, Text.PlainText);
    }

    // One column for every 450 px column and 12 px gap the width begins, at least one; the
    // tiles share what the gaps leave and are 1.4 times as wide as high.
    function test_gridColumns_data() {
        return [{
                "tag": "nothing",
                "width": 0,
                "columns": 1,
                "tileWidth": 0,
                "tileHeight": 0
            }, {
                "tag": "narrow",
                "width": 300,
                "columns": 1,
                "tileWidth": 300,
                "tileHeight": 214.29
            }, {
                "tag": "one full column",
                "width": 450,
                "columns": 1,
                "tileWidth": 450,
                "tileHeight": 321.43
            }, {
                "tag": "one column up to a column and a gap",
                "width": 462,
                "columns": 1,
                "tileWidth": 462,
                "tileHeight": 330
            }, {
                "tag": "two columns past it",
                "width": 463,
                "columns": 2,
                "tileWidth": 225.5,
                "tileHeight": 161.07
            }, {
                "tag": "two full columns",
                "width": 912,
                "columns": 2,
                "tileWidth": 450,
                "tileHeight": 321.43
            }, {
                "tag": "window",
                "width": 1100,
                "columns": 3,
                "tileWidth": 358.67,
                "tileHeight": 256.19
            },];
    }
    function test_gridColumns(data) {
        compare(RoomGrid.columns(data.width), data.columns);
        fuzzyCompare(RoomGrid.tileWidth(data.width), data.tileWidth, 0.01);
        fuzzyCompare(RoomGrid.tileHeight(data.width), data.tileHeight, 0.01);
    }

    function test_viewerStates() {
        const viewer = createTemporaryObject(viewerComponent, testCase, {
                "caption": "ann's Screen"
            });
        const titleBar = findChild(viewer, "titleBar");
        const toggle = findChild(viewer, "fullscreenToggle");
        verify(titleBar.visible);
        compare(toggle.contentItem.name, "fullscreen");
        toggle.clicked();
        verify(!titleBar.visible);
        compare(toggle.contentItem.name, "fullscreen_exit");
        toggle.clicked();
        verify(titleBar.visible);
        compare(toggle.contentItem.name, "fullscreen");
    }

    // Full screen and back returns the window to how it was, maximised included; closing
    // the viewer does the same, and leaves the window alone when it never went full screen.
    function test_viewerRestoresTheWindow_data() {
        return [{
                "tag": "maximized, toggled back",
                "before": Window.Maximized,
                "toggles": 2,
                "calls": ["full screen", "maximized"]
            }, {
                "tag": "windowed, toggled back",
                "before": Window.Windowed,
                "toggles": 2,
                "calls": ["full screen", "normal"]
            }, {
                "tag": "maximized, closed in full screen",
                "before": Window.Maximized,
                "toggles": 1,
                "calls": ["full screen", "maximized"]
            }, {
                "tag": "maximized, closed",
                "before": Window.Maximized,
                "toggles": 0,
                "calls": []
            },];
    }
    function test_viewerRestoresTheWindow(data) {
        const window = createTemporaryObject(fakeWindow, testCase, {
                "visibility": data.before
            });
        const viewer = viewerComponent.createObject(testCase, {
                "window": window
            });
        for (let i = 0; i < data.toggles; ++i)
            findChild(viewer, "fullscreenToggle").clicked();
        viewer.destroy();
        wait(0);
        compare(Array.from(window.calls), data.calls);
    }

    // The fields keep their labels in sight while they hold text.
    function test_loginFieldsAreLabelled() {
        const form = createTemporaryObject(loginFormComponent, testCase, {
                "username": "ann",
                "serverAddress": "example.org"
            });
        for (const [name, label] of [["usernameField", "Username"], ["serverField", "Server Address"]]) {
            const field = findChild(form, name);
            const caption = findChild(field, "caption");
            compare(caption.text, label);
            verify(caption.visible && field.text !== "");
            compare(field.field.Accessible.name, label);
        }
    }

    // In a window too low for all its choices, the dialog fits and its choices scroll.
    function test_dialogScrollsInALowWindow() {
        const low = createTemporaryObject(lowArea, testCase);
        const dialog = createTemporaryObject(dialogComponent, low, {
                "sources": [{
                        "id": "screen:1",
                        "name": "Screen 1"
                    }]
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        verify(dialog.height <= 250 - 32);
        const choices = findChild(dialog, "choices");
        verify(choices.contentHeight > choices.height);
        verify(findChild(dialog, "startButton").visible);
    }

    // Where the key is not seen in other windows (Wayland without a global shortcut), the
    // settings say so and name the desktop shortcut's way instead.
    function test_pushToTalkReach_data() {
        return [{
                "tag": "desktop-wide",
                "desktopWide": true,
                "text": "The key works in any window."
            }, {
                "tag": "window only",
                "desktopWide": false,
                "text": "This desktop lets Talvoro see keys only while its window has the focus: hold the key there. To talk from any window, give a desktop shortcut Talvoro's PushToTalk or ToggleMicrophone on D-Bus, as its README shows."
            }];
    }
    function test_pushToTalkReach(data) {
        const talk = createTemporaryQmlObject("import QtQml; QtObject { property bool enabled: true; property int key: 0; property string keyName: \"F8\"; property bool held: false; property bool desktopWide: " + data.desktopWide + " }", testCase);
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "pushToTalk": talk
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        const reach = findChild(dialog, "pushToTalkReach");
        compare(reach.visible, true);
        compare(reach.text, data.text);
        dialog.close();
    }
}
