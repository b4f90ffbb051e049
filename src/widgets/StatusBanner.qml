// One line under the app bar about the link to the server (joining, unreachable,
// reconnecting) with a button that stops the attempts. Absent while there is nothing to say.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: root
    property string text
    property string cancelText: "Cancel"
    signal cancel

    visible: text !== ""
    implicitHeight: visible ? 48 : 0
    color: "#FFF3E0"

    RowLayout {
        anchors {
            fill: parent
            leftMargin: 12
            rightMargin: 8
        }
        spacing: 12
        BusyIndicator {
            running: root.visible
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }
        Label {
            objectName: "statusText"
            text: root.text
            textFormat: Text.PlainText  // holds the address as typed
            elide: Text.ElideMiddle
            Layout.fillWidth: true
        }
        Button {
            objectName: "statusCancelButton"
            text: root.cancelText
            flat: true
            onClicked: root.cancel()
        }
    }
}
