// The settings: which microphone and which output the call uses, switched at once, calls
// under way included, push-to-talk, and the call's sounds. A meter beside the microphone
// shows that it hears you, a test sound beside the output that it plays; a line says when
// the device in use went and the default took over. Last, whether the desktop tells of the
// call while the window is in the background.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Dialog {
    id: root
    property var devices: null     // an AudioDevices
    property var pushToTalk: null  // a PushToTalk
    property var notices: null     // a CallNotices
    property var sounds: null      // a CallSounds

    title: "Settings"
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, parent ? parent.width - 32 : 440)
    standardButtons: Dialog.Close
    onOpened: if (devices)
        devices.metering = true
    onClosed: if (devices)
        devices.metering = false

    component DeviceBox: DropDown {
        required property var entries
        required property string chosen
        Layout.fillWidth: true
        model: entries
        textRole: "name"
        // Follows the model: a device that goes takes the choice back to the default.
        currentIndex: entries.findIndex(entry => entry.id === chosen)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Label {
            text: "Microphone"
            font.bold: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon {
                name: "mic"
            }
            DeviceBox {
                objectName: "microphoneBox"
                Accessible.name: "Microphone"
                entries: root.devices ? root.devices.inputs : []
                chosen: root.devices ? root.devices.input : ""
                onActivated: index => root.devices.chooseInput(entries[index].id)
            }
        }
        Rectangle {
            objectName: "microphoneLevel"
            Accessible.role: Accessible.ProgressBar
            Accessible.name: "Microphone level"
            Accessible.description: "Moves while the microphone hears you: " + Math.round((root.devices ? root.devices.inputLevel : 0) * 100) + " %"
            Layout.fillWidth: true
            Layout.leftMargin: 36
            implicitHeight: 6
            radius: 3
            color: "#E0E0E0"
            Rectangle {
                width: parent.width * (root.devices ? root.devices.inputLevel : 0)
                height: parent.height
                radius: 3
                color: Material.accent
            }
        }

        Label {
            text: "Speaker"
            font.bold: true
            Layout.topMargin: 8
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon {
                name: "volume_up"
            }
            DeviceBox {
                objectName: "speakerBox"
                Accessible.name: "Speaker"
                entries: root.devices ? root.devices.outputs : []
                chosen: root.devices ? root.devices.output : ""
                onActivated: index => root.devices.chooseOutput(entries[index].id)
            }
            // A short chime on the output chosen, to hear that it is the right one.
            Button {
                id: testSoundButton
                objectName: "testSoundButton"
                text: "Test"
                enabled: root.sounds !== null
                focusPolicy: Qt.TabFocus
                Accessible.name: "Play a test sound"
                ToolTip.visible: hovered
                ToolTip.text: "Play a test sound on this output"
                onClicked: root.sounds.playTest()
                FocusRing {
                    control: testSoundButton
                }
            }
        }

        Label {
            objectName: "deviceNotice"
            visible: text !== ""
            text: root.devices ? root.devices.notice : ""
            color: Material.color(Material.Orange, Material.Shade800)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: 4
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Switch {
                objectName: "pushToTalkSwitch"
                text: "Push to talk"
                checked: root.pushToTalk ? root.pushToTalk.enabled : false
                onToggled: root.pushToTalk.enabled = checked
                Layout.fillWidth: true
            }
            // Click, then press the key to talk with.
            Button {
                id: keyButton
                objectName: "pushToTalkKey"
                Accessible.name: "Push-to-talk key: " + text
                property bool listening: false
                enabled: root.pushToTalk ? root.pushToTalk.enabled : false
                text: listening ? "Press a key…" : root.pushToTalk ? root.pushToTalk.keyName : ""
                onClicked: {
                    listening = true;
                    forceActiveFocus();
                }
                onActiveFocusChanged: if (!activeFocus)
                    listening = false
                Keys.onPressed: event => {
                    if (!listening)
                        return;
                    root.pushToTalk.chooseKey(event.key);
                    listening = false;
                    event.accepted = true;
                }
            }
        }
        Label {
            id: pushToTalkReach
            objectName: "pushToTalkReach"
            visible: root.pushToTalk ? root.pushToTalk.enabled : false
            text: !root.pushToTalk || !root.pushToTalk.desktopWide ? "This desktop lets Talvoro see keys only while its window has the focus: hold the key there. To talk from any window, give a desktop shortcut these commands for its press and its release:" : root.pushToTalk.desktopShortcut ? "The key works in any window: it is the desktop's shortcut now, and the desktop's settings can move it to another key." : "The key works in any window."
            color: Material.hintTextColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        // Selectable, to be copied into the desktop's shortcut settings.
        TextEdit {
            objectName: "pushToTalkCommand"
            visible: pushToTalkReach.visible && !root.pushToTalk.desktopWide
            readOnly: true
            selectByMouse: true
            activeFocusOnTab: visible
            Accessible.name: "Commands for a desktop shortcut"
            text: "gdbus call --session --dest org.talvoro.Talvoro --object-path /org/talvoro/Talvoro --method org.talvoro.Talvoro.PushToTalk true\ngdbus call --session --dest org.talvoro.Talvoro --object-path /org/talvoro/Talvoro --method org.talvoro.Talvoro.PushToTalk false"
            font.family: "monospace"
            font.pixelSize: 11
            wrapMode: TextEdit.WrapAnywhere
            color: Material.foreground
            Layout.fillWidth: true
        }
        Switch {
            objectName: "soundsSwitch"
            text: "Call sounds (joining, leaving, mute)"
            checked: root.sounds ? root.sounds.enabled : true
            onToggled: root.sounds.enabled = checked
            Layout.fillWidth: true
        }
        Switch {
            objectName: "notificationsSwitch"
            // Someone joins or shares a screen, or the connection to the server is lost.
            text: "Notifications while in the background"
            Layout.fillWidth: true
            checked: root.notices ? root.notices.enabled : false
            enabled: root.notices !== null
            onToggled: root.notices.enabled = checked
        }
    }
}
