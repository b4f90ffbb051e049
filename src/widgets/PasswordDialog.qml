// Asks for the room's password, only when the server said that it needs one (or that the
// last one was wrong). `entered` brings what was typed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: root
    // The server's reason: "password-required" or "wrong-password".
    property string reason: "password-required"
    signal entered(string password)

    title: "Room Password"
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(360, parent ? parent.width - 32 : 360)
    onAboutToShow: passwordField.text = ""
    onOpened: passwordField.forceActiveFocus()

    function accept_() {
        if (passwordField.text === "")
            return;
        root.close();
        root.entered(passwordField.text);
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Label {
            objectName: "passwordReason"
            text: root.reason === "wrong-password" ? "That password is wrong. Try again." : "This room is kept to those who know its password."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Icon {
                name: "lock"
            }
            TextField {
                id: passwordField
                objectName: "passwordField"
                placeholderText: "Password"
                Accessible.name: "Password"
                echoMode: TextInput.Password
                Layout.fillWidth: true
                onAccepted: root.accept_()
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            flat: true
            onClicked: root.close()
        }
        Button {
            objectName: "joinButton"
            text: "Join"
            highlighted: true
            onClicked: root.accept_()
        }
    }
}
