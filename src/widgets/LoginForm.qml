// The form shown while not in a room: user name, server address, one button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    property alias username: usernameField.text
    property alias serverAddress: serverField.text
    signal join()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(400, root.width - 48)
        spacing: 16

        Label {
            text: "Join Meeting"
            font.pixelSize: 32
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        RowLayout {
            Icon { name: "person" }
            TextField {
                id: usernameField
                objectName: "usernameField"
                placeholderText: "Username"
                Layout.fillWidth: true
            }
        }
        RowLayout {
            Icon { name: "dns" }
            TextField {
                id: serverField
                objectName: "serverField"
                placeholderText: "Server Address"
                Layout.fillWidth: true
            }
        }
        Button {
            objectName: "joinButton"
            text: "Join Room"
            highlighted: true
            Layout.fillWidth: true
            onClicked: root.join()
        }
    }
}
