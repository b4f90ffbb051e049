// A short line over the foot of the room that goes by itself after a few seconds, for what
// needs no answer: a share the desktop's chooser cancelled, say. Screen readers announce it.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: root
    property int duration: 6000  // ms in sight
    readonly property alias text: label.text

    function show(message) {
        label.text = message;
        visible = true;
        hideTimer.restart();
    }

    visible: false
    color: "#323232"
    radius: 4
    implicitWidth: label.implicitWidth + 32
    implicitHeight: 40
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label
        anchors.centerIn: parent
        color: "white"
        textFormat: Text.PlainText
    }
    Timer {
        id: hideTimer
        interval: root.duration
        onTriggered: root.visible = false
    }
}
