// A text field with its label above it, always visible, and an icon in front.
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

    spacing: 12
    Icon {
        id: icon
        Layout.alignment: Qt.AlignBottom
        Layout.bottomMargin: 12
        color: field.activeFocus ? Material.accentColor : Material.foreground
    }
    ColumnLayout {
        spacing: 0
        Layout.fillWidth: true
        Label {
            id: caption
            objectName: "caption"
            font.pixelSize: 12
            color: field.activeFocus ? Material.accentColor : Material.hintTextColor
        }
        TextField {
            id: field
            Layout.fillWidth: true
            Accessible.name: caption.text
        }
    }
}
