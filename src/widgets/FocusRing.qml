// The keyboard focus drawn around a control: a dark ring inside a light one, seen on the
// light page and on the dark tiles alike. Buttons take the focus from the keyboard only,
// so a ring marks exactly what Space or Enter would press.
import QtQuick

Rectangle {
    id: root
    required property Item control
    property real outset: 4  // beyond the control's edges; less where it would be cut off

    anchors.fill: parent
    anchors.margins: -outset
    radius: height / 2  // round controls; others set their own
    visible: control.activeFocus
    color: "transparent"
    border.width: 2
    border.color: "white"
    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: Math.max(0, root.radius - 2)
        color: "transparent"
        border.width: 2
        border.color: "#0D47A1"
    }
}
