// Shows the code that both ends of a call compute from their certificates, to be read aloud
// and compared with what the other person sees; the person marks them verified only if the
// two are the same. Escape, or Cancel, verifies nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: root
    property string name
    property string code
    // "changed" when the person shows another identity than when verified.
    property string identity
    signal verified

    title: "Verify " + name
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, parent ? parent.width - 32 : 460)
    onOpened: cancelButton.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Accessible.description: intro.text

        Label {
            id: intro
            objectName: "verifyIntro"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            text: "Read this code to " + root.name + " and ask which one they see for you, by voice or any way you trust. If the codes are the same, nobody sits between you." + (root.identity === "changed" ? " " + root.name + " is using a different identity than when you verified them." : "")
        }
        Label {
            objectName: "verificationCode"
            text: root.code
            textFormat: Text.PlainText
            font.pixelSize: 44
            font.bold: true
            font.family: "monospace"
            font.letterSpacing: 4
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "Verification code"
            // Read digit by digit: "4 8 3, 6 6 9".
            Accessible.description: root.code.split(" ").map(group => group.split("").join(" ")).join(", ")
        }
        Label {
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            opacity: 0.8
            text: "If they differ, do not mark them: someone may be listening in. Nothing of this is sent to the server."
        }
    }

    footer: RowLayout {
        spacing: 8
        Item {
            Layout.fillWidth: true
        }
        Button {
            id: cancelButton
            objectName: "cancelVerifyButton"
            text: "Cancel"
            flat: true
            Layout.bottomMargin: 8
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: root.close()
        }
        Button {
            objectName: "markVerifiedButton"
            text: "Mark as verified"
            highlighted: true
            Accessible.name: "The codes are the same: mark " + root.name + " as verified"
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: {
                root.close();
                root.verified();
            }
            Layout.rightMargin: 8
            Layout.bottomMargin: 8
        }
    }
}
