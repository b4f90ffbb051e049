// The form shown while not in a room: user name, server address, one button, and why the
// server refused the last join, if it did. Enter in either field joins as the button does;
// what cannot work (no name, an address that leads nowhere) is said at its field instead.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    property alias username: usernameField.text
    property alias serverAddress: serverField.text
    // The server's "login-error" reason; empty when there is nothing to say.
    property string refusal: ""
    // The name that joins: what was typed, without blanks around it.
    readonly property string name: username.trim()
    // What is wrong with an address ("invalid-address", "insecure-address"), or "".
    property var addressProblem: address => ""
    // What is wrong with a name ("invalid-name", "name-too-long"), or "".
    property var nameProblem: name => ""
    // The most characters a name may have, as nameProblem counts them.
    required property int maxNameLength
    signal join

    // What the name field says of a problem with what was typed.
    function nameMessage(problem) {
        switch (problem) {
        case "":
            return "";
        case "name-too-long":
            return "A name can have at most " + maxNameLength + " characters.";
        default:
            return "Others would see nothing of this name. Use letters, digits or signs.";
        }
    }

    // Checks both fields, says what is wrong at each, and joins only when nothing is.
    function submit() {
        usernameField.message = name === "" ? "Enter a name to join." : nameMessage(nameProblem(username));
        const problem = addressProblem(serverAddress);
        serverField.message = problem === "insecure-address" ? "Other hosts than this machine need wss://." : problem !== "" ? refusalText(problem) : "";
        if (usernameField.message !== "")
            usernameField.field.forceActiveFocus(Qt.TabFocusReason);
        else if (serverField.message !== "")
            serverField.field.forceActiveFocus(Qt.TabFocusReason);
        else
            join();
    }

    // The form comes back after a call ready for typing, where it began.
    onVisibleChanged: if (visible)
        usernameField.field.forceActiveFocus()
    Component.onCompleted: usernameField.field.forceActiveFocus()

    function refusalText(reason) {
        switch (reason) {
        case "":
            return "";
        case "room-full":
            return "The room is full. Try again later.";
        case "too-many-connections":
            return "Too many connections from your network. Try again later.";
        case "too-many-from-address":
            return "As many people from your network as this room allows are in it already.";
        case "too-many-wrong-passwords":
            return "Too many wrong passwords came from your network. Try again in a minute.";
        case "banned":
            return "The room's host has banned you from this room.";
        case "kicked":
            return "The room's host has removed you from the room.";
        case "password-required":
            return "This room needs a password.";
        case "wrong-password":
            return "The password is wrong.";
        case "invalid-name":
            return "The server takes no name that others would not see. Choose another.";
        case "name-too-long":
            return "The server takes only shorter names. Choose a shorter one.";
        case "password-too-long":
            return "The password is longer than any server takes (1024 bytes). Check what was pasted.";
        case "invalid-address":
            return "The server address is not valid. Type the server's host and port, such as talk.example.org:8443 or localhost:8080.";
        case "unknown-host":
            return "No machine of that name is known. Check the server address for typing errors.";
        case "no-server-at-path":
            return "No server answers at that path. Type only the server's host and port, such as localhost:8080: each server holds one room.";
        case "untrusted-certificate":
            return "The server's certificate is not signed by a known authority. Not connected.";
        case "certificate-changed":
            return "Warning: the server's certificate is not the one you trusted for it. Not connected.";
        case "insecure-address":
            return "Other hosts than this machine need wss://.";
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
            // Said as soon as it is typed; what was typed stays, to be shortened.
            onTextChanged: message = root.nameProblem(text) === "name-too-long" ? root.nameMessage("name-too-long") : ""
            onAccepted: root.submit()
        }
        LabelledField {
            id: serverField
            objectName: "serverField"
            label: "Server Address"
            icon: "dns"
            Layout.fillWidth: true
            onTextChanged: message = ""
            onAccepted: root.submit()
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
            focusPolicy: Qt.TabFocus
            Layout.fillWidth: true
            onClicked: root.submit()
            Keys.onReturnPressed: root.submit()
            Keys.onEnterPressed: root.submit()
            FocusRing {
                control: parent
                radius: 6
            }
        }
    }
}
