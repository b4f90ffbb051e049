// The form shown while not in a room: user name, server address, one button, and why the
// server refused the last join, if it did.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    property alias username: usernameField.text
    property alias serverAddress: serverField.text
    // The server's "login-error" reason; empty when there is nothing to say.
    property string refusal: ""
    signal join

    function refusalText(reason) {
        switch (reason) {
        case "":
            return "";
        case "room-full":
            return "The room is full. Try again later.";
        case "too-many-connections":
            return "Too many connections from your network. Try again later.";
        case "password-required":
            return "This room needs a password.";
        case "wrong-password":
            return "The password is wrong.";
        case "invalid-address":
            return "The server address is not valid.";
        case "untrusted-certificate":
            return "The server's certificate is not signed by a known authority. Not connected.";
        case "certificate-changed":
            return "Warning: the server's certificate is not the one you trusted for it. Not connected.";
        default:
            return "The server refused to let you in.";
        }
    }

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
        LabelledField {
            id: usernameField
            objectName: "usernameField"
            label: "Username"
            icon: "person"
            Layout.fillWidth: true
        }
        LabelledField {
            id: serverField
            objectName: "serverField"
            label: "Server Address"
            icon: "dns"
            Layout.fillWidth: true
        }
        Label {
            objectName: "refusalLabel"
            text: root.refusalText(root.refusal)
            textFormat: Text.PlainText
            visible: text !== ""
            color: "#c62828"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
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
