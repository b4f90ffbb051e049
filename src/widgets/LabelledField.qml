// A text field with its label above it, always visible, an icon in front, and below it a
// message about what was typed, when there is one.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

RowLayout {
    id: root
    property alias label: caption.text
    property alias icon: icon.name
    property alias text: field.text
    property alias field: field
    property string message  // what is wrong with the text; empty when nothing
    signal accepted  // Enter pressed in the field

    spacing: 12
    Icon {
        id: icon
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: caption.implicitHeight + 12
        color: root.message !== "" ? "#c62828" : field.activeFocus ? Material.accentColor : Material.foreground
    }
    ColumnLayout {
        spacing: 0
        Layout.fillWidth: true
        Label {
            id: caption
            objectName: "caption"
            font.pixelSize: 12
            color: root.message !== "" ? "#c62828" : field.activeFocus ? Material.accentColor : Material.hintTextColor
        }
        TextField {
            id: field
            Layout.fillWidth: true
            Accessible.name: caption.text
            Accessible.description: root.message
            Material.accent: root.message !== "" ? "#c62828" : parent.Material.accent
            onAccepted: root.accepted()
        }
        Label {
            objectName: "message"
            text: root.message
            textFormat: Text.PlainText
            visible: text !== ""
            color: "#c62828"
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
