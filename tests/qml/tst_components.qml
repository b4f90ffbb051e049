// The window's components in isolation: what each kind of tile shows, the speaking
// border, ping colours, the share dialog's results, the grid's columns and scrolling, the
// viewer, the settings, the login form's checks, and what the keyboard and a screen reader
// get of them.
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
        id: verifyDialogComponent
        VerifyDialog {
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
            maxNameLength: 64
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
    // Stands in for the call manager's certificates: records the answers.
    Component {
        id: questionComponent
        QtObject {
            property bool pending: true
            property bool certificateChanged: false
            property string address: "lan.example:8443"
            property string fingerprint: "C2:C4:65:23:A9:92:C1:58:0A:52:3E:79:4A:CC:40:5E:70:1A:30:A9:EF:57:F5:A1:50:C6:A2:81:31:DB:F7:A0"
            property string trustedFingerprint: ""
            property var answers: []
            function trust() {
                answers.push("trust");
            }
            function dismiss() {
                answers.push("dismiss");
            }
            function forget() {
                answers.push("forget");
            }
        }
    }
    Component {
        id: certificateDialogComponent
        CertificateDialog {
        }
    }
    Component {
        id: noticesComponent
        QtObject {
            property bool enabled: true
        }
    }
    Component {
        id: noticeComponent
        Notice {
        }
    }
    Component {
        id: redArea
        Rectangle {
            width: 300
            height: 300
            color: "red"
            DropDown {
                objectName: "box"
                x: 20
                y: 20
                width: 200
                model: ["one", "two", "three"]
            }
        }
    }
    // What the settings call of a CallSounds: counts the test sounds asked for.
    Component {
        id: soundsComponent
        QtObject {
            property bool enabled: true
            property int tests: 0
            function playTest() {
                ++tests;
            }
        }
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

    // What a tile reads of a renderer.
    Component {
        id: fakeRenderer
        QtObject {
            property bool hasStream: false
            property size frameSize: Qt.size(0, 0)
        }
    }
    Component {
        id: callManagerComponent
        CallManager {
        }
    }
    SignalSpy {
        id: joinSpy
        signalName: "join"
    }
    SignalSpy {
        id: closeSpy
        signalName: "closeRequested"
    }
    ListModel {
        id: tileRows
    }
    Component {
        id: tileGridComponent
        TileGrid {
            model: tileRows
            isScreenRow: row => tileRows.get(row).kind === "screen"
            delegate: Rectangle {
                required property int index
                readonly property int tileIndex: index
                width: 10
                height: 10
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

    // The own tile says that it shares and how many get the screen; a remote tile does not.
    function test_ownShareBadge_data() {
        return [{
                "tag": "own, nobody watching",
                "isLocal": true,
                "isSharing": true,
                "watchers": 0,
                "badge": "Sharing · nobody watching",
                "description": "ann, sharing a screen, nobody watching"
            }, {
                "tag": "own, one watching",
                "isLocal": true,
                "isSharing": true,
                "watchers": 1,
                "badge": "Sharing · 1 watching",
                "description": "ann, sharing a screen, 1 watching"
            }, {
                "tag": "own, two watching",
                "isLocal": true,
                "isSharing": true,
                "watchers": 2,
                "badge": "Sharing · 2 watching",
                "description": "ann, sharing a screen, 2 watching"
            }, {
                "tag": "own, two watching, named",
                "isLocal": true,
                "isSharing": true,
                "watchers": 2,
                "names": ["Bob", "Cy (2)"],
                "badge": "Sharing · 2 watching",
                "description": "ann, sharing a screen, 2 watching: Bob, Cy (2)",
                "tip": "Watching: Bob, Cy (2)"
            }, {
                "tag": "own, one watching, a name that looks like markup",
                "isLocal": true,
                "isSharing": true,
                "watchers": 1,
                "names": ["<b>Eve</b>"],
                "badge": "Sharing · 1 watching",
                "description": "ann, sharing a screen, 1 watching: <b>Eve</b>",
                "tip": "Watching: <b>Eve</b>"
            }, {
                "tag": "own, not sharing",
                "isLocal": true,
                "isSharing": false,
                "watchers": 0,
                "badge": "",
                "description": "ann"
            }, {
                "tag": "remote, sharing",
                "isLocal": false,
                "isSharing": true,
                "watchers": 3,
                "badge": "",
                "description": "ann, sharing a screen"
            },];
    }
    function test_ownShareBadge(data) {
        const t = tile({
                "name": "ann",
                "isLocal": data.isLocal,
                "isSharing": data.isSharing,
                "watchers": data.watchers,
                "watcherNames": data.names || []
            });
        const badge = findChild(t, "sharingBadge");
        compare(badge.visible, data.badge !== "");
        if (data.badge !== "")
            compare(findChild(t, "sharingLabel").text, data.badge);
        compare(t.Accessible.description, data.description);
        // Hovering the badge names who watches; with nobody named, it has nothing to say.
        const tip = findChild(t, "watchersTip");
        if (!badge.visible)
            return;
        mouseMove(badge, badge.width / 2, badge.height / 2);
        if (data.tip) {
            tryCompare(tip, "visible", true, 5000);
            compare(tip.text, data.tip);
            compare(tip.contentItem.textFormat, Text.PlainText);  // shown as typed
        } else {
            verify(!tip.visible);
        }
        mouseMove(t, 10, t.height - 10);
        tryCompare(tip, "visible", false, 5000);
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

    // A connection that loses voice rings the ping badge and says so in words, in its tooltip
    // and in the tile's description; the badge's text stays the ping.
    function test_lossInWords_data() {
        return [{
                "tag": "none reported",
                "loss": null,
                "words": "",
                "tip": "Ping 45 ms",
                "ring": 0
            }, {
                "tag": "1.9 %",
                "loss": 0.019,
                "words": "",
                "tip": "Ping 45 ms",
                "ring": 0
            }, {
                "tag": "2 %",
                "loss": 0.02,
                "words": ", losing some of the voice",
                "tip": "Ping 45 ms: the connection is losing some of the voice",
                "ring": 2,
                "color": "#ffc107"
            }, {
                "tag": "9.9 %",
                "loss": 0.099,
                "words": ", losing some of the voice",
                "tip": "Ping 45 ms: the connection is losing some of the voice",
                "ring": 2,
                "color": "#ffc107"
            }, {
                "tag": "10 %",
                "loss": 0.1,
                "words": ", losing much of the voice",
                "tip": "Ping 45 ms: the connection is losing much of the voice",
                "ring": 2,
                "color": "#f44336"
            },];
    }
    function test_lossInWords(data) {
        const t = tile({
                "name": "Bob",
                "ping": value(45),
                "loss": value(data.loss)
            });
        const badge = findChild(t, "pingBadge");
        compare(t.Accessible.description, "Bob, ping 45 ms" + data.words);
        compare(badge.summary, data.tip);
        compare(findChild(t, "pingTip").text, data.tip);
        compare(badge.border.width, data.ring);
        if (data.color !== undefined)
            compare(badge.border.color, Qt.color(data.color));
        compare(findChild(t, "pingText").text, "45ms");
        compare(badge.tone, Qt.color("#4caf50"));
    }

    // The loss of the local user's own tile is nobody's: it shows nothing.
    function test_noLossOnTheOwnTile() {
        const t = tile({
                "name": "ann (You)",
                "isLocal": true,
                "ping": value(45),
                "loss": value(0.5)
            });
        compare(t.Accessible.description, "ann (You)");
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

    // The tooltip shows what the voice plays at; the menu, from the button or a
    // right-click, hands on the boost chosen.
    // What a tile says of the person's identity, and "Verify…" only with a code to compare.
    function test_identityOnTheTile_data() {
        return [{
                "tag": "no handshake yet",
                "code": "",
                "identity": "",
                "mark": false,
                "warning": false,
                "canVerify": false,
                "says": "Bob"
            }, {
                "tag": "unverified",
                "code": "483 669",
                "identity": "unverified",
                "mark": false,
                "warning": false,
                "canVerify": true,
                "says": "Bob"
            }, {
                "tag": "verified",
                "code": "483 669",
                "identity": "verified",
                "mark": true,
                "warning": false,
                "canVerify": true,
                "says": "Bob, verified"
            }, {
                "tag": "another identity",
                "code": "411 125",
                "identity": "changed",
                "mark": false,
                "warning": true,
                "canVerify": true,
                "says": "Bob, using a different identity than when you verified them"
            }, {
                "tag": "unreadable certificate",
                "code": "",
                "identity": "unreadable",
                "mark": false,
                "warning": false,
                "canVerify": false,
                "says": "Bob"
            }];
    }
    function test_identityOnTheTile(data) {
        let asked = 0;
        const t = tile({
                "name": "Bob",
                "changeBoost": () => {},
                "verificationCode": data.code,
                "identity": data.identity,
                "verify": () => ++asked
            });
        const mark = findChild(t, "verifiedMark");
        compare(mark.visible, data.mark);
        compare(mark.Accessible.name, "Bob is verified");
        const warning = findChild(t, "identityWarning");
        compare(warning.visible, data.warning);
        compare(warning.Accessible.name, "Bob is using a different identity than when you verified them");
        compare(t.Accessible.description, data.says);
        const menu = findChild(t, "boostMenu");
        mouseClick(findChild(t, "boostButton"));
        tryCompare(menu, "opened", true);
        const item = menu.itemAt(0);
        compare(item.text, "Verify…");
        compare(item.enabled, data.canVerify);
        mouseClick(item);
        compare(asked, data.canVerify ? 1 : 0);
    }

    // The dialog shows the code large, read digit by digit; only "Mark as verified" verifies.
    function test_verifyDialog() {
        const dialog = createTemporaryObject(verifyDialogComponent, testCase, {
                "name": "Bob",
                "code": "049 278"
            });
        let verified = 0;
        dialog.verified.connect(() => ++verified);
        dialog.open();
        tryCompare(dialog, "opened", true);
        const code = findChild(dialog.contentItem, "verificationCode");
        compare(code.text, "049 278");
        verify(code.font.pixelSize >= 32, "large enough to read aloud");
        compare(code.Accessible.description, "0 4 9, 2 7 8");
        mouseClick(findChild(dialog.footer, "cancelVerifyButton"));
        tryCompare(dialog, "visible", false);
        compare(verified, 0);
        dialog.open();
        tryCompare(dialog, "opened", true);
        mouseClick(findChild(dialog.footer, "markVerifiedButton"));
        tryCompare(dialog, "visible", false);
        compare(verified, 1);
    }

    function test_boostMenuAndTooltip_data() {
        return [{
                "tag": "full at 100 %",
                "volume": 1.0,
                "boost": 1.0,
                "shown": "100 %",
                "slider": "100 %",
                "factor": "×1",
                "times": "times 1"
            }, {
                "tag": "three quarters at 200 %",
                "volume": 0.75,
                "boost": 2.0,
                "shown": "150 %",
                "slider": "75 %",
                "factor": "×2",
                "times": "times 2"
            }, {
                "tag": "half at 150 %",
                "volume": 0.5,
                "boost": 1.5,
                "shown": "75 %",
                "slider": "50 %",
                "factor": "×1.5",
                "times": "times 1.5"
            }, {
                "tag": "49 % at 100 %",
                "volume": 0.49,
                "boost": 1.0,
                "shown": "49 %",
                "slider": "49 %",
                "factor": "×1",
                "times": "times 1"
            }];
    }
    function test_boostMenuAndTooltip(data) {
        let asked = null;
        const t = tile({
                "name": "Bob",
                "volume": data.volume,
                "boost": data.boost,
                "changeVolume": () => {},
                "changeBoost": boost => asked = boost
            });
        const slider = findChild(t, "volumeSlider");
        compare(slider.ToolTip.text, data.shown);
        // The slider and its neighbour say different things: its own value, and a factor
        // that no one takes for the volume.
        compare(slider.Accessible.name, "Volume of Bob");
        compare(slider.Accessible.description, data.slider);
        const button = findChild(t, "boostButton");
        compare(button.Accessible.name, "Boost of Bob");
        compare(button.Accessible.description, data.times);
        compare(findChild(t, "boostText").text, data.factor);
        compare(button.ToolTip.text, "Boost " + data.factor);
        const menu = findChild(t, "boostMenu");
        mouseClick(button);
        tryCompare(menu, "opened", true);
        const first = 2;  // "Verify…" and its separator come before the boosts
        compare(menu.itemAt(first + 2).objectName, "boost200");
        verify(menu.itemAt(first + [1.0, 1.5, 2.0].indexOf(data.boost)).checked);
        mouseClick(menu.itemAt(first + 2));
        compare(asked, 2.0);
        tryCompare(menu, "visible", false);
        mouseClick(t, 40, 40, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(menu.itemAt(first + 1));
        compare(asked, 1.5);
    }

    // From the keyboard: Space or the menu key on the button opens the menu, the arrows
    // and Enter choose.
    function test_boostFromTheKeyboard_data() {
        return [{
                "tag": "space",
                "key": Qt.Key_Space
            }, {
                "tag": "menu key",
                "key": Qt.Key_Menu
            }];
    }
    function test_boostFromTheKeyboard(data) {
        let asked = null;
        const t = tile({
                "name": "Bob",
                "changeVolume": () => {},
                "changeBoost": boost => asked = boost
            });
        const button = findChild(t, "boostButton");
        const menu = findChild(t, "boostMenu");
        button.forceActiveFocus(Qt.TabFocusReason);
        keyClick(data.key);
        tryCompare(menu, "opened", true);
        keyClick(Qt.Key_Down);
        keyClick(Qt.Key_Down);
        keyClick(Qt.Key_Down);
        keyClick(Qt.Key_Return);
        compare(asked, 2.0);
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
        compare(Array.from(chosenSpy.signalArguments[0]), ["screen:1", 1920, 1080, 30, 2000]);
    }

    // From the keyboard alone: the dialog opens with its first choice focused, Tab goes
    // through the choices to "Start Sharing", and Space there starts with the defaults.
    function test_dialogFromTheKeyboard() {
        const dialog = openDialog([{
                    "id": "portal:screen",
                    "name": "Screen chosen by the desktop"
                }]);
        tryVerify(() => findChild(dialog, "sourceBox").activeFocus, 5000);
        const order = ["resolutionBox", "frameRateBox", "bitrateBox", "cancelButton", "startButton"];
        for (const name of order) {
            keyClick(Qt.Key_Tab);
            verify(findChild(dialog, name).activeFocus, name);
        }
        keyClick(Qt.Key_Space);
        compare(chosenSpy.count, 1);
        compare(Array.from(chosenSpy.signalArguments[0]), ["portal:screen", 1920, 1080, 30, 2000]);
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
        findChild(dialog, "bitrateBox").activated(4);      // 8.0 Mbps (Ultra)
        compare(findChild(dialog, "bitrateBox").currentText, "8.0 Mbps (Ultra)");
        findChild(dialog, "startButton").clicked();
        compare(Array.from(chosenSpy.signalArguments[0]), ["window:7", 1280, 720, 60, 8000]);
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
        compare(Array.from(chosenSpy.signalArguments[0]), ["screen:1", 1920, 1080, 30, 2000]);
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

    // The notifications' switch shows the choice and changes it.
    function test_settingsNotificationsSwitch() {
        const notices = createTemporaryObject(noticesComponent, testCase);
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "notices": notices
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        const toggle = findChild(dialog, "notificationsSwitch");
        compare(toggle.checked, true);
        mouseClick(toggle);
        compare(notices.enabled, false);
        notices.enabled = true;
        compare(toggle.checked, true);
        dialog.close();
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
                "tag": "too-many-from-address",
                "refusal": "too-many-from-address",
                "text": "As many people from your network as this room allows are in it already.",
                "shown": true
            }, {
                "tag": "too-many-wrong-passwords",
                "refusal": "too-many-wrong-passwords",
                "text": "Too many wrong passwords came from your network. Try again in a minute.",
                "shown": true
            }, {
                "tag": "banned",
                "refusal": "banned",
                "text": "The room's host has banned you from this room.",
                "shown": true
            }, {
                "tag": "kicked",
                "refusal": "kicked",
                "text": "The room's host has removed you from the room.",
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
                "tag": "untrusted-certificate",
                "refusal": "untrusted-certificate",
                "text": "The server's certificate is not signed by a known authority. Not connected.",
                "shown": true
            }, {
                "tag": "certificate-changed",
                "refusal": "certificate-changed",
                "text": "Warning: the server's certificate is not the one you trusted for it. Not connected.",
                "shown": true
            }, {
                "tag": "invalid-name",
                "refusal": "invalid-name",
                "text": "The server takes no name that others would not see. Choose another.",
                "shown": true
            }, {
                "tag": "name-too-long",
                "refusal": "name-too-long",
                "text": "The server takes only shorter names. Choose a shorter one.",
                "shown": true
            }, {
                "tag": "password-too-long",
                "refusal": "password-too-long",
                "text": "The password is longer than any server takes (1024 bytes). Check what was pasted.",
                "shown": true
            }, {
                "tag": "invalid-address",
                "refusal": "invalid-address",
                "text": "The server address is not valid. Type the server's host and port, such as talk.example.org:8443 or localhost:8080.",
                "shown": true
            }, {
                "tag": "unknown-host",
                "refusal": "unknown-host",
                "text": "No machine of that name is known. Check the server address for typing errors.",
                "shown": true
            }, {
                "tag": "no-server-at-path",
                "refusal": "no-server-at-path",
                "text": "No server answers at that path. Type only the server's host and port, such as localhost:8080: each server holds one room.",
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

    function openCertificateDialog(changed) {
        const question = createTemporaryObject(questionComponent, testCase, {
                "certificateChanged": changed,
                "trustedFingerprint": changed ? "D6:23:C3:A2:DF:3B:04:C3:CB:1E:F8:37:A6:CD:98:0F:BD:3C:5A:30:B9:4C:9F:CC:CA:AA:DC:02:78:5C:60:F6" : ""
            });
        const dialog = createTemporaryObject(certificateDialogComponent, testCase, {
                "question": question
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        return dialog;
    }

    // The keyboard alone answers: the focus starts on the safe choice, so Enter and Escape
    // trust nothing; Tab reaches the other choice, which Enter takes. A changed
    // certificate offers no trust at all, only forgetting the old one.
    function test_certificateDialogKeyboard_data() {
        return [{
                "tag": "first: Enter on the focused choice",
                "changed": false,
                "keys": [Qt.Key_Return],
                "answers": ["dismiss"]
            }, {
                "tag": "first: Escape",
                "changed": false,
                "keys": [Qt.Key_Escape],
                "answers": ["dismiss"]
            }, {
                "tag": "first: Tab, Enter",
                "changed": false,
                "keys": [Qt.Key_Tab, Qt.Key_Return],
                "answers": ["trust"]
            }, {
                "tag": "first: Tab, Tab, Enter",
                "changed": false,
                "keys": [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Enter],
                "answers": ["dismiss"]
            }, {
                "tag": "changed: Enter on the focused choice",
                "changed": true,
                "keys": [Qt.Key_Return],
                "answers": ["dismiss"]
            }, {
                "tag": "changed: Escape",
                "changed": true,
                "keys": [Qt.Key_Escape],
                "answers": ["dismiss"]
            }, {
                "tag": "changed: Tab, Enter",
                "changed": true,
                "keys": [Qt.Key_Tab, Qt.Key_Return],
                "answers": ["forget"]
            },];
    }
    function test_certificateDialogKeyboard(data) {
        const dialog = openCertificateDialog(data.changed);
        const safe = findChild(dialog, "safeButton");
        verify(safe.activeFocus);
        for (const key of data.keys)
            keyClick(key);
        tryCompare(dialog, "visible", false);
        compare(Array.from(dialog.question.answers), data.answers);
    }

    // What it says, for sight and for screen readers: the address, the fingerprint in two
    // lines of sixteen pairs, and for a changed certificate the one trusted before.
    function test_certificateDialogShowsTheFingerprints_data() {
        return [{
                "tag": "first",
                "changed": false,
                "title": "Unverified Certificate",
                "safe": "Cancel",
                "risky": "Trust and Join"
            }, {
                "tag": "changed",
                "changed": true,
                "title": "Certificate Changed",
                "safe": "Close",
                "risky": "Forget Old Certificate"
            },];
    }
    function test_certificateDialogShowsTheFingerprints(data) {
        const dialog = openCertificateDialog(data.changed);
        compare(dialog.title, data.title);
        const message = findChild(dialog, "certificateMessage");
        verify(message.text.indexOf("lan.example:8443") >= 0);
        compare(message.textFormat, Text.PlainText);
        const shown = findChild(dialog, "fingerprintText");
        compare(shown.text, "C2:C4:65:23:A9:92:C1:58:0A:52:3E:79:4A:CC:40:5E\n70:1A:30:A9:EF:57:F5:A1:50:C6:A2:81:31:DB:F7:A0");
        compare(shown.Accessible.description, "C2:C4:65:23:A9:92:C1:58:0A:52:3E:79:4A:CC:40:5E:70:1A:30:A9:EF:57:F5:A1:50:C6:A2:81:31:DB:F7:A0");
        compare(shown.Accessible.name, "SHA-256 fingerprint of the certificate");
        const before = findChild(dialog, "trustedFingerprintText");
        compare(before.visible, data.changed);
        if (data.changed)
            compare(before.text, "D6:23:C3:A2:DF:3B:04:C3:CB:1E:F8:37:A6:CD:98:0F\nBD:3C:5A:30:B9:4C:9F:CC:CA:AA:DC:02:78:5C:60:F6");
        const safe = findChild(dialog, "safeButton");
        const risky = findChild(dialog, "riskyButton");
        compare(safe.text, data.safe);
        compare(risky.text, data.risky);
        verify(safe.Accessible.name !== "" && risky.Accessible.name !== "");
        verify(!risky.highlighted || !data.changed);
    }

    // The placeholder shows the name's first character, whole.
    function test_placeholderInitial_data() {
        return [{
                "tag": "letter",
                "name": "bob",
                "initial": "B"
            }, {
                "tag": "accented",
                "name": "\u00E9lan",
                "initial": "\u00C9"
            }, {
                "tag": "emoji",
                "name": "\uD83D\uDE00 Ann",
                "initial": "\uD83D\uDE00"
            }, {
                "tag": "flag",
                "name": "\uD83C\uDDEB\uD83C\uDDF7 team",
                "initial": "\uD83C\uDDEB\uD83C\uDDF7"
            }, {
                "tag": "combining accent",
                "name": "e\u0301mile",
                "initial": "E\u0301"
            }, {
                "tag": "emoji with a skin tone",
                "name": "\uD83D\uDC4D\uD83C\uDFFD ok",
                "initial": "\uD83D\uDC4D\uD83C\uDFFD"
            }, {
                "tag": "joined emoji",
                "name": "\uD83D\uDC69\u200D\uD83D\uDC67 home",
                "initial": "\uD83D\uDC69\u200D\uD83D\uDC67"
            }, {
                "tag": "no name",
                "name": "",
                "initial": "?"
            },];
    }
    function test_placeholderInitial(data) {
        const t = tile({
                "name": data.name
            });
        compare(findChild(t, "initial").text, data.initial);
    }

    // The initial shows until there is a picture: a stream of sound alone (every remote
    // user's first one, the own microphone's) would show a black tile.
    function test_placeholderUntilPicture_data() {
        return [{
                "tag": "no renderer",
                "isLocal": false,
                "renderer": null,
                "placeholder": true
            }, {
                "tag": "no stream bound",
                "isLocal": false,
                "renderer": {
                    "hasStream": false
                },
                "placeholder": true
            }, {
                "tag": "sound alone",
                "isLocal": false,
                "renderer": {
                    "hasStream": true
                },
                "placeholder": true
            }, {
                "tag": "own microphone",
                "isLocal": true,
                "renderer": {
                    "hasStream": true
                },
                "placeholder": true
            }, {
                "tag": "a picture",
                "isLocal": false,
                "renderer": {
                    "hasStream": true,
                    "frameSize": Qt.size(640, 360)
                },
                "placeholder": false
            },];
    }
    function test_placeholderUntilPicture(data) {
        const renderer = data.renderer === null ? null : createTemporaryObject(fakeRenderer, testCase, data.renderer);
        const t = tile({
                "name": "bob",
                "isLocal": data.isLocal,
                "renderer": renderer
            });
        compare(findChild(t, "placeholder").visible, data.placeholder);
        compare(findChild(t, "placeholder").children[0].text, "B");
    }

    // What a screen reader says of a tile: its user and, in words, what colours and badges
    // show; and the name of each of its controls.
    function test_tileInWords_data() {
        return [{
                "tag": "remote, everything",
                "properties": {
                    "name": "Bob",
                    "audioLevel": 0.3,
                    "isAudioMuted": true,
                    "isSharing": true,
                    "ping": 45
                },
                "name": "Bob",
                "description": "Bob, speaking, muted by you, sharing a screen, ping 45 ms",
                "mute": "Unmute Bob",
                "watch": "Watch Bob's screen"
            }, {
                "tag": "remote, quiet at the threshold",
                "properties": {
                    "name": "Bob",
                    "audioLevel": 0.05,
                    "ping": 120
                },
                "name": "Bob",
                "description": "Bob, ping 120 ms",
                "mute": "Mute Bob"
            }, {
                "tag": "remote, no ping yet",
                "properties": {
                    "name": "Bob",
                    "audioLevel": 0.051,
                    "ping": null
                },
                "name": "Bob",
                "description": "Bob, speaking",
                "mute": "Mute Bob"
            }, {
                "tag": "own, muted",
                "properties": {
                    "name": "ann (You)",
                    "isLocal": true,
                    "isMicMuted": true,
                    "isTalking": false,
                    "audioLevel": 0.3,
                    "ping": 45
                },
                "name": "ann (You)",
                "description": "ann (You), microphone muted"
            }, {
                "tag": "own, talking",
                "properties": {
                    "name": "ann (You)",
                    "isLocal": true,
                    "isTalking": true,
                    "audioLevel": 0.3,
                    "ping": 45
                },
                "name": "ann (You)",
                "description": "ann (You), speaking"
            }, {
                "tag": "screen",
                "properties": {
                    "name": "Bob",
                    "isScreen": true,
                    "isSharing": true,
                    "audioLevel": 0.3,
                    "ping": 45
                },
                "name": "Bob's Screen",
                "description": "Bob's Screen",
                "fullscreen": "Show Bob's Screen full window",
                "stopWatching": "Stop watching Bob's Screen"
            },];
    }
    function test_tileInWords(data) {
        const properties = Object.assign({}, data.properties, {
                "audioLevel": value(data.properties.audioLevel),
                "ping": value(data.properties.ping),
                "requestShare": () => {},
                "fullscreen": () => {},
                "stopWatching": () => {}
            });
        const t = tile(properties);
        compare(t.Accessible.role, Accessible.Grouping);
        compare(t.Accessible.name, data.name);
        compare(t.Accessible.description, data.description);
        if (data.mute !== undefined) {
            compare(findChild(t, "muteControl").Accessible.name, data.mute);
            compare(findChild(t, "volumeSlider").Accessible.name, "Volume of Bob");
        }
        if (data.watch !== undefined)
            compare(findChild(t, "watchButton").Accessible.name, data.watch);
        if (data.fullscreen !== undefined) {
            compare(findChild(t, "fullscreenButton").Accessible.name, data.fullscreen);
            compare(findChild(t, "stopWatchingButton").Accessible.name, data.stopWatching);
        }
    }

    // What a remote user said of the microphone, beside the ping; nothing from a user who
    // never said. The own tile shows its own.
    function test_microphoneBadge_data() {
        return [{
                "tag": "remote, never said",
                "properties": {},
                "shown": false
            }, {
                "tag": "remote, muted",
                "properties": {
                    "isMicMuted": true
                },
                "shown": true,
                "icon": "mic_off",
                "name": "Bob's microphone is muted",
                "description": "Bob, microphone muted, ping 45 ms"
            }, {
                "tag": "remote, deafened",
                "properties": {
                    "isMicMuted": true,
                    "isDeafened": true
                },
                "shown": true,
                "icon": "headset_off",
                "name": "Bob is deafened",
                "description": "Bob, deafened, ping 45 ms"
            }, {
                "tag": "own, deafened",
                "properties": {
                    "isLocal": true,
                    "isMicMuted": true,
                    "isDeafened": true
                },
                "shown": true,
                "icon": "headset_off",
                "name": "Bob is deafened",
                "description": "Bob, deafened"
            }, {
                "tag": "screen of a muted user",
                "properties": {
                    "isScreen": true,
                    "isMicMuted": true
                },
                "shown": false
            }];
    }
    function test_microphoneBadge(data) {
        const t = tile(Object.assign({
                    "name": "Bob",
                    "ping": value(45),
                    "audioLevel": value(0)
                }, data.properties));
        const badge = findChild(t, "micBadge");
        compare(badge.visible, data.shown);
        if (!data.shown)
            return;
        compare(badge.Accessible.name, data.name);
        compare(t.Accessible.description, data.description);
        compare(badge.children[0].children[0].name, data.icon);
        if (!data.properties.isLocal) {
            const ping = findChild(t, "pingBadge");
            verify(badge.x >= ping.x + ping.width, "beside the ping badge");
        }
    }

    // The mute control is a button: focused from the keyboard it shows so, and Space presses
    // it, as a click does.
    function test_muteControlFromTheKeyboard() {
        let asked = null;
        const t = tile({
                "isAudioMuted": false,
                "changeMute": muted => asked = muted
            });
        const control = findChild(t, "muteControl");
        compare(control.focusPolicy, Qt.TabFocus);  // a click does not leave Space aimed at it
        control.forceActiveFocus(Qt.TabFocusReason);
        verify(control.activeFocus);
        let ringShown = false;
        for (let i = 0; i < control.children.length; ++i)
            ringShown = ringShown || (control.children[i].control === control && control.children[i].visible);
        verify(ringShown, "the focus ring");
        keyClick(Qt.Key_Space);
        compare(asked, true);
    }

    // A name is needed, blanks alone are none; an address must lead somewhere, and unencrypted
    // only to this machine. Enter in either field does what the button does.
    function test_loginInput_data() {
        const nameMissing = "Enter a name to join.";
        const nameInvisible = "Others would see nothing of this name. Use letters, digits or signs.";
        const nameTooLong = "A name can have at most 64 characters.";
        const insecure = "Other hosts than this machine need wss://.";
        const invalid = "The server address is not valid. Type the server's host and port, such as talk.example.org:8443 or localhost:8080.";
        return [{
                "tag": "empty name, by the button",
                "name": "",
                "address": "localhost:8080",
                "how": "button",
                "nameMessage": nameMissing,
                "addressMessage": "",
                "joined": ""
            }, {
                "tag": "blanks for a name, by Enter",
                "name": "   ",
                "address": "localhost:8080",
                "how": "name",
                "nameMessage": nameMissing,
                "addressMessage": "",
                "joined": ""
            }, {
                "tag": "name with blanks around it",
                "name": "  bob ",
                "address": "localhost:8080",
                "how": "address",
                "nameMessage": "",
                "addressMessage": "",
                "joined": "bob"
            }, {
                "tag": "wss typed",
                "name": "bob",
                "address": "wss://talk.example.org",
                "how": "name",
                "nameMessage": "",
                "addressMessage": "",
                "joined": "bob"
            }, {
                "tag": "ws typed for this machine",
                "name": "bob",
                "address": "ws://localhost:8080/ws",
                "how": "button",
                "nameMessage": "",
                "addressMessage": "",
                "joined": "bob"
            }, {
                "tag": "ws typed for another host",
                "name": "bob",
                "address": "ws://talk.example.org",
                "how": "address",
                "nameMessage": "",
                "addressMessage": insecure,
                "joined": ""
            }, {
                "tag": "another scheme",
                "name": "bob",
                "address": "https://talk.example.org",
                "how": "button",
                "nameMessage": "",
                "addressMessage": invalid,
                "joined": ""
            }, {
                "tag": "zero-width and filler for a name",
                "name": "\u200B\u3164",
                "address": "localhost:8080",
                "how": "button",
                "nameMessage": nameInvisible,
                "addressMessage": "",
                "joined": ""
            }, {
                "tag": "65 characters, by Enter",
                "name": "m".repeat(65),
                "address": "localhost:8080",
                "how": "name",
                "nameMessage": nameTooLong,
                "addressMessage": "",
                "joined": ""
            }, {
                "tag": "64 characters",
                "name": "m".repeat(64),
                "address": "localhost:8080",
                "how": "button",
                "nameMessage": "",
                "addressMessage": "",
                "joined": "m".repeat(64)
            }, {
                "tag": "both wrong",
                "name": " ",
                "address": "bad host",
                "how": "button",
                "nameMessage": nameMissing,
                "addressMessage": invalid,
                "joined": ""
            },];
    }
    // The call's state is the call manager's to change, through joinRoom, leave and the
    // toggles: a binding or a script that writes it changes nothing.
    function test_callStateIsReadOnly_data() {
        return [{
                "tag": "isInRoom"
            }, {
                "tag": "isMuted"
            }, {
                "tag": "isDeafened"
            }];
    }
    function test_callStateIsReadOnly(data) {
        const calls = createTemporaryObject(callManagerComponent, testCase);
        compare(calls[data.tag], false);
        try {
            calls[data.tag] = true;
        } catch (error)
        // refused outright, as a read-only property is in strict code
        {
        }
        compare(calls[data.tag], false);
    }
    function test_loginInput(data) {
        const calls = createTemporaryObject(callManagerComponent, testCase);
        const form = createTemporaryObject(loginFormComponent, testCase, {
                "username": data.name,
                "serverAddress": data.address,
                "addressProblem": address => calls.addressProblem(address),
                "nameProblem": name => calls.nameProblem(name)
            });
        joinSpy.clear();
        joinSpy.target = form;
        if (data.how === "button") {
            mouseClick(findChild(form, "joinButton"));
        } else {
            findChild(form, data.how === "name" ? "usernameField" : "serverField").field.forceActiveFocus();
            keyClick(Qt.Key_Return);
        }
        compare(joinSpy.count, data.joined === "" ? 0 : 1);
        if (data.joined !== "")
            compare(form.name, data.joined);
        const nameField = findChild(form, "usernameField");
        const serverField = findChild(form, "serverField");
        compare(findChild(nameField, "message").text, data.nameMessage);
        compare(findChild(nameField, "message").visible, data.nameMessage !== "");
        compare(findChild(serverField, "message").text, data.addressMessage);
        compare(nameField.field.Accessible.description, data.nameMessage);
        compare(serverField.field.Accessible.description, data.addressMessage);
        // The keyboard goes where the first thing to mend is.
        if (data.nameMessage !== "")
            verify(nameField.field.activeFocus);
        else if (data.addressMessage !== "")
            verify(serverField.field.activeFocus);
        compare(nameField.text, data.name);  // what was typed stays, to be mended
        // Typing again clears what was said.
        if (data.nameMessage !== "") {
            nameField.text = "ann";
            compare(findChild(nameField, "message").text, "");
        }
    }

    // A name grown too long is said so while it is typed, and no more once it fits again.
    function test_loginNameTooLongWhileTyped() {
        const calls = createTemporaryObject(callManagerComponent, testCase);
        const form = createTemporaryObject(loginFormComponent, testCase, {
                "nameProblem": name => calls.nameProblem(name)
            });
        const nameField = findChild(form, "usernameField");
        const message = findChild(nameField, "message");
        nameField.field.forceActiveFocus();
        nameField.text = "m".repeat(64);
        compare(message.text, "");
        keyClick(Qt.Key_M);
        compare(nameField.text, "m".repeat(65));
        compare(message.text, "A name can have at most 64 characters.");
        compare(nameField.field.Accessible.description, "A name can have at most 64 characters.");
        keyClick(Qt.Key_Backspace);
        compare(message.text, "");
    }

    function test_loginFocusStartsInTheName() {
        const form = createTemporaryObject(loginFormComponent, testCase);
        tryVerify(() => findChild(form, "usernameField").field.activeFocus);
        form.visible = false;
        findChild(form, "serverField").field.forceActiveFocus();
        form.visible = true;
        tryVerify(() => findChild(form, "usernameField").field.activeFocus);
    }

    // The room's scroll bar shows exactly when some tile lies below the edge: rooms as they
    // are at 1280x800 and 900x600 (the room is the window without its 48 px tool bar and
    // 72 px control bar), and at the edge of a 900 px wide room's first row, 317.14 px high.
    function test_gridScrollBar_data() {
        return [{
                "tag": "1280x800, 2",
                "width": 1280,
                "height": 680,
                "tiles": 2,
                "shown": false
            }, {
                "tag": "1280x800, 4",
                "width": 1280,
                "height": 680,
                "tiles": 4,
                "shown": false
            }, {
                "tag": "1280x800, 7",
                "width": 1280,
                "height": 680,
                "tiles": 7,
                "shown": true
            }, {
                "tag": "1280x800, 12",
                "width": 1280,
                "height": 680,
                "tiles": 12,
                "shown": true
            }, {
                "tag": "900x600, 2",
                "width": 900,
                "height": 480,
                "tiles": 2,
                "shown": false
            }, {
                "tag": "900x600, 4",
                "width": 900,
                "height": 480,
                "tiles": 4,
                "shown": true
            }, {
                "tag": "900x600, 7",
                "width": 900,
                "height": 480,
                "tiles": 7,
                "shown": true
            }, {
                "tag": "900x600, 12",
                "width": 900,
                "height": 480,
                "tiles": 12,
                "shown": true
            }, {
                "tag": "one row just fits",
                "width": 900,
                "height": 318,
                "tiles": 2,
                "shown": false
            }, {
                "tag": "one row a pixel too high",
                "width": 900,
                "height": 317,
                "tiles": 2,
                "shown": true
            },];
    }
    function test_gridScrollBar(data) {
        tileRows.clear();
        for (let i = 0; i < data.tiles; ++i)
            tileRows.append({
                    "kind": i === 0 ? "local" : "user"
                });
        const grid = createTemporaryObject(tileGridComponent, testCase, {
                "width": data.width,
                "height": data.height
            });
        const bar = findChild(grid, "roomScrollBar");
        tryCompare(bar, "visible", data.shown);
        compare(bar.policy, data.shown ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff);
        if (data.shown) {
            // Along the room's right edge, inside it.
            compare(bar.x + bar.width, data.width);
            compare(bar.height, data.height);
        }
    }

    // A screen tile that appears below the edge is scrolled into sight; a user's does not
    // move the room. Two columns of 444x317.14 tiles in a 480 px high room.
    function test_newScreenTileIsBroughtIntoSight() {
        tileRows.clear();
        for (let i = 0; i < 6; ++i)
            tileRows.append({
                    "kind": i === 0 ? "local" : "user"
                });
        const grid = createTemporaryObject(tileGridComponent, testCase, {
                "width": 900,
                "height": 480
            });
        compare(grid.view.contentY, 0);
        tileRows.append({
                "kind": "user"
            });
        wait(0);
        compare(grid.view.contentY, 0);
        // After the sixth user's tile: the seventh tile, in the fourth row (987.43 to 1304.57).
        tileRows.insert(6, {
                "kind": "screen"
            });
        tryVerify(() => grid.view.contentY >= 1304.57 - 480 - 0.01 && grid.view.contentY <= 987.43 + 0.01);
        // Made last, it still comes in the grid's order for Tab and a screen reader.
        tryVerify(() => {
                const items = grid.view.contentItem.children;
                let order = [];
                for (let i = 0; i < items.length; ++i)
                    order.push(items[i].tileIndex);
                return order.indexOf(6) === order.indexOf(5) + 1 && order.indexOf(7) === order.indexOf(6) + 1;
            });
    }

    // Esc closes the viewer as its close button does; F11 goes full screen and back.
    function test_viewerKeys() {
        const viewer = createTemporaryObject(viewerComponent, testCase, {
                "caption": "ann's Screen"
            });
        closeSpy.clear();
        closeSpy.target = viewer;
        keyClick(Qt.Key_F11);
        verify(viewer.isFullscreen);
        keyClick(Qt.Key_F11);
        verify(!viewer.isFullscreen);
        compare(closeSpy.count, 0);
        keyClick(Qt.Key_Escape);
        compare(closeSpy.count, 1);
        compare(findChild(viewer, "closeButton").Accessible.name, "Close viewer");
        compare(findChild(viewer, "fullscreenToggle").Accessible.name, "Full screen");
    }

    // The viewer's bar: there when the viewer opens, faded after a while without the mouse
    // moving, back when it moves, and kept while the keyboard is on one of its buttons.
    // Each button does what its name says.
    function test_viewerCallBar() {
        const viewer = createTemporaryObject(viewerComponent, testCase, {
                "caption": "ann's Screen",
                "barTimeout": 300
            });
        const bar = findChild(viewer, "callBar");
        let asked = [];
        viewer.toggleMic.connect(() => asked.push("microphone"));
        viewer.toggleDeafen.connect(() => asked.push("deafen"));
        viewer.leave.connect(() => asked.push("leave"));
        viewer.closeRequested.connect(() => asked.push("close"));
        verify(bar.shown);
        tryCompare(bar, "opacity", 0, 5000);
        mouseMove(viewer, 100, 100);
        mouseMove(viewer, 120, 110);
        tryCompare(bar, "opacity", 1, 5000);
        tryCompare(bar, "opacity", 0, 5000);

        // From the keyboard alone: Tab reaches the bar's buttons in their order.
        const names = ["viewerMicButton", "viewerDeafenButton", "viewerLeaveButton", "viewerCloseBarButton"];
        for (let i = 0; i < 10 && !findChild(viewer, names[0]).activeFocus; ++i)
            keyClick(Qt.Key_Tab);
        verify(findChild(viewer, names[0]).activeFocus);
        tryCompare(bar, "opacity", 1, 5000);
        tryCompare(bar, "recent", false, 5000);  // the mouse's time is up,
        verify(bar.shown);                        // the keyboard's is not
        keyClick(Qt.Key_Space);
        for (let i = 1; i < names.length; ++i) {
            keyClick(Qt.Key_Tab);
            verify(findChild(viewer, names[i]).activeFocus, names[i]);
            keyClick(Qt.Key_Space);
        }
        compare(asked, ["microphone", "deafen", "leave", "close"]);
        compare(names.map(name => findChild(viewer, name).Accessible.name), ["Mute microphone", "Deafen", "Leave call", "Back to the room"]);
        viewer.isMuted = true;
        viewer.isDeafened = true;
        compare(findChild(viewer, "viewerMicButton").Accessible.name, "Unmute microphone");
        compare(findChild(viewer, "viewerDeafenButton").Accessible.name, "Undeafen");
        compare(findChild(viewer, "viewerDeafenButton").ToolTip.text, "Undeafen (Ctrl+D)");
    }

    // Drop-down lists and the boost menu are opaque whatever draws them: the page under
    // an open list does not show through (the suite draws with the software renderer).
    function test_dropDownsAreOpaque() {
        const area = createTemporaryObject(redArea, testCase);
        const box = findChild(area, "box");
        box.popup.open();
        tryCompare(box.popup, "opened", true);
        const listed = box.popup.contentItem.mapToItem(testCase, 20, box.height + 10);
        // The list's card is the light theme's, over the red page.
        const light = colour => colour.r > 0.8 && colour.g > 0.8 && colour.b > 0.8;
        const image = grabImage(testCase);
        verify(light(image.pixel(listed.x, listed.y)), "the list under its second entry: " + image.pixel(listed.x, listed.y));
        box.popup.close();
        const t = tile({
                "name": "Bob",
                "changeVolume": () => {},
                "changeBoost": () => {}
            });
        const menu = findChild(t, "boostMenu");
        mouseClick(findChild(t, "boostButton"));
        tryCompare(menu, "opened", true);
        // Its left edge, which lies over the tile's dark strip.
        const item = menu.itemAt(3);  // "Boost 100 %"
        const overTile = item.mapToItem(t, 4, item.height / 2);
        verify(overTile.x > 0 && overTile.x < t.width && overTile.y > 0 && overTile.y < t.height, "the menu lies over the tile");
        const inside = item.mapToItem(testCase, 4, item.height / 2);
        const shown = grabImage(testCase).pixel(inside.x, inside.y);
        verify(light(shown), "the menu over the dark tile: " + shown);
    }

    // Two devices of one name come with what tells them apart, and the entry picked is
    // the device taken.
    function test_settingsTellDevicesApart() {
        const devices = createTemporaryObject(devicesComponent, testCase, {
                "outputs": [{
                        "id": "",
                        "name": "Default"
                    }, {
                        "id": "usb_a",
                        "name": "USB Audio (Headphones)"
                    }, {
                        "id": "usb_b",
                        "name": "USB Audio (Line Out)"
                    }]
            });
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "devices": devices
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        const box = findChild(dialog, "speakerBox");
        box.forceActiveFocus();
        keyClick(Qt.Key_Down);
        keyClick(Qt.Key_Down);
        compare(devices.output, "usb_b");
        compare(box.currentText, "USB Audio (Line Out)");
        keyClick(Qt.Key_Up);
        compare(devices.output, "usb_a");
        compare(box.currentText, "USB Audio (Headphones)");
        dialog.close();
    }

    // The test sound plays from its button, and the meter says what it is.
    function test_settingsTestSound() {
        const sounds = createTemporaryObject(soundsComponent, testCase);
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "sounds": sounds,
                "devices": createTemporaryObject(devicesComponent, testCase, {
                        "inputLevel": 0.5
                    })
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        const button = findChild(dialog, "testSoundButton");
        compare(button.Accessible.name, "Play a test sound");
        mouseClick(button);
        mouseClick(button);
        compare(sounds.tests, 2);
        const meter = findChild(dialog, "microphoneLevel");
        compare(meter.Accessible.name, "Microphone level");
        compare(meter.Accessible.description, "Moves while the microphone hears you: 50 %");
        dialog.close();
    }

    // Where the key is not seen in other windows (Wayland without a global shortcut), the
    // settings say so and show the commands for a desktop shortcut instead; where the
    // desktop took the key as its shortcut, they say that the desktop may move it.
    function test_pushToTalkReach_data() {
        return [{
                "tag": "X11",
                "desktopWide": true,
                "desktopShortcut": false,
                "text": "The key works in any window.",
                "commands": ""
            }, {
                "tag": "the desktop's shortcut",
                "desktopWide": true,
                "desktopShortcut": true,
                "text": "The key works in any window: it is the desktop's shortcut now, and the desktop's settings can move it to another key.",
                "commands": ""
            }, {
                "tag": "window only",
                "desktopWide": false,
                "desktopShortcut": false,
                "text": "This desktop lets Talvoro see keys only while its window has the focus: hold the key there. To talk from any window, give a desktop shortcut these commands for its press and its release:",
                "commands": "gdbus call --session --dest org.talvoro.Talvoro --object-path /org/talvoro/Talvoro --method org.talvoro.Talvoro.PushToTalk true\ngdbus call --session --dest org.talvoro.Talvoro --object-path /org/talvoro/Talvoro --method org.talvoro.Talvoro.PushToTalk false"
            }];
    }
    function test_pushToTalkReach(data) {
        const talk = createTemporaryQmlObject("import QtQml; QtObject { property bool enabled: true; property int key: 0; property string keyName: \"F8\"; property bool held: false; property bool desktopWide: " + data.desktopWide + "; property bool desktopShortcut: " + data.desktopShortcut + " }", testCase);
        const dialog = createTemporaryObject(settingsComponent, testCase, {
                "pushToTalk": talk
            });
        dialog.open();
        tryCompare(dialog, "opened", true);
        const reach = findChild(dialog, "pushToTalkReach");
        compare(reach.visible, true);
        compare(reach.text, data.text);
        const commands = findChild(dialog, "pushToTalkCommand");
        compare(commands.visible, data.commands !== "");
        if (data.commands !== "")
            compare(commands.text, data.commands);
        dialog.close();
    }

    // A notice comes with its line, is announced as an alert, and goes by itself, each time
    // it is shown.
    function test_notice() {
        const notice = createTemporaryObject(noticeComponent, testCase, {
                "duration": 300
            });
        compare(notice.visible, false);
        notice.show("Screen sharing cancelled");
        compare(notice.visible, true);
        compare(notice.text, "Screen sharing cancelled");
        compare(notice.Accessible.role, Accessible.AlertMessage);
        compare(notice.Accessible.name, "Screen sharing cancelled");
        verify(notice.width > 150);
        tryCompare(notice, "visible", false, 5000);
        notice.show("Screen sharing cancelled");
        compare(notice.visible, true);
        tryCompare(notice, "visible", false, 5000);
    }
}
