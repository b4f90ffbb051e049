// Asks whether to trust a server certificate that no known authority signed, showing its
// fingerprint to compare with the one the server's owner gives; or warns that the server
// now presents another certificate than the one trusted, which was refused. The focus
// starts on the safe choice: Enter there, or Escape anywhere, trusts nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: root
    // What the call manager's `certificates` shows: pending, certificateChanged, address,
    // fingerprint, trustedFingerprint; trust(), dismiss(), forget().
    property var question: null
    readonly property bool changedCertificate: question !== null && question.certificateChanged
    property bool answered: false

    // "AB:CD:…" in two lines of sixteen pairs, easier to compare by eye.
    function twoLines(fingerprint) {
        return fingerprint.length > 48 ? fingerprint.slice(0, 47) + "\n" + fingerprint.slice(48) : fingerprint;
    }
    function answer(choice) {
        root.answered = true;
        root.close();
        choice();
    }

    title: changedCertificate ? "Certificate Changed" : "Unverified Certificate"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(520, parent ? parent.width - 32 : 520)
    onAboutToShow: {
        root.answered = false;
        safeButton.forceActiveFocus();
    }
    onOpened: safeButton.forceActiveFocus()
    onClosed: {
        if (!root.answered && root.question)
            root.question.dismiss();
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Accessible.description: message.text

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Icon {
                name: root.changedCertificate ? "gpp_bad" : "gpp_maybe"
                size: 36
                color: root.changedCertificate ? "#c62828" : "#ef6c00"
                Layout.alignment: Qt.AlignTop
            }
            Label {
                id: message
                objectName: "certificateMessage"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                text: root.question === null ? "" : root.changedCertificate ? "The server at " + root.question.address + " presented a different certificate from the one you trusted for it. Someone may be intercepting the connection, so Talvoro did not connect." : "The server at " + root.question.address + " presented a certificate that no known authority has signed. Compare its fingerprint with the one the server's owner gives you:"
            }
        }
        Label {
            text: "Presented now:"
            visible: root.changedCertificate
            font.bold: true
        }
        TextEdit {
            objectName: "fingerprintText"
            text: root.question === null ? "" : root.twoLines(root.question.fingerprint)
            readOnly: true
            selectByMouse: true
            activeFocusOnTab: false
            font.family: "monospace"
            color: palette.text
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "SHA-256 fingerprint of the certificate"
            Accessible.description: root.question === null ? "" : root.question.fingerprint
        }
        Label {
            text: "Trusted before:"
            visible: root.changedCertificate
            font.bold: true
        }
        TextEdit {
            objectName: "trustedFingerprintText"
            visible: root.changedCertificate
            text: root.question === null ? "" : root.twoLines(root.question.trustedFingerprint)
            readOnly: true
            selectByMouse: true
            activeFocusOnTab: false
            font.family: "monospace"
            color: palette.text
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "SHA-256 fingerprint of the certificate trusted before"
            Accessible.description: root.question === null ? "" : root.question.trustedFingerprint
        }
        Label {
            objectName: "certificateAdvice"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            text: root.changedCertificate ? "Only if the server's owner tells you that the certificate was replaced, and the new fingerprint matches theirs, forget the old one and join again." : "Trust it only if they match. It is remembered for this address, and a different certificate there later is refused with a warning."
        }
    }

    footer: RowLayout {
        spacing: 8
        Item {
            Layout.fillWidth: true
        }
        Button {
            id: safeButton
            objectName: "safeButton"
            text: root.changedCertificate ? "Close" : "Cancel"
            flat: true
            Accessible.name: root.changedCertificate ? "Close without connecting" : "Cancel and do not trust the certificate"
            Layout.bottomMargin: 8
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: root.answer(() => root.question.dismiss())
        }
        Button {
            objectName: "riskyButton"
            text: root.changedCertificate ? "Forget Old Certificate" : "Trust and Join"
            flat: root.changedCertificate
            highlighted: !root.changedCertificate
            Accessible.name: root.changedCertificate ? "Forget the certificate trusted before" : "Trust this certificate for this address and join"
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: root.answer(() => root.changedCertificate ? root.question.forget() : root.question.trust())
            Layout.rightMargin: 8
            Layout.bottomMargin: 8
        }
    }
}
