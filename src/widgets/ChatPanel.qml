// The call's chat beside the room: the messages (sender, local time, the own ones marked,
// web addresses as links that open in the browser, everything else plain text), a field
// where Enter sends and Shift+Enter starts a new line, and saving the conversation.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Rectangle {
    id: root
    required property var chat  // a ChatMessages
    signal closeRequested

    // Where the keyboard goes when the panel opens.
    function focusInput() {
        input.forceActiveFocus(Qt.TabFocusReason);
    }

    function refusalText(reason) {
        switch (reason) {
        case "too-long":
            return "Too long to send: at most " + root.chat.longestText + " bytes.";
        case "not-utf8":
            return "This text cannot be sent.";
        case "empty":
            return "";
        case "too-fast":
            return "Sending too fast; wait a moment.";
        }
        return "Not sent.";
    }

    function deliveryText(delivery, missedBy) {
        if (delivery === "not-delivered")
            return "Not delivered to " + missedBy.join(", ");
        return delivery === "sending" ? "Sending…" : "";
    }

    function send() {
        const reason = root.chat.send(input.text);
        refusal.text = root.refusalText(reason);
        if (reason === "") {
            input.clear();
            messages.positionViewAtEnd();
        }
    }

    color: "white"
    implicitWidth: 320
    Accessible.role: Accessible.Pane
    Accessible.name: "Chat"

    Rectangle {
        width: 1
        height: parent.height
        color: "#DADCE0"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "Chat"
                font.bold: true
                font.pixelSize: 16
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                objectName: "saveChatButton"
                text: "Save…"
                focusPolicy: Qt.TabFocus
                enabled: messages.count > 0
                Accessible.name: "Save the conversation as a text file"
                onClicked: saveDialog.open()
            }
            ToolButton {
                objectName: "closeChatButton"
                text: "✕"
                focusPolicy: Qt.TabFocus
                Accessible.name: "Close chat"
                onClicked: root.closeRequested()
            }
        }

        ListView {
            id: messages
            objectName: "chatMessages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: root.chat
            activeFocusOnTab: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: "Messages"
            onCountChanged: if (!moving)
                positionViewAtEnd()
            ScrollBar.vertical: ScrollBar {
            }

            delegate: Item {
                id: message
                required property int index
                required property string name
                required property string linkedText
                required property string text
                required property string time
                required property bool own
                required property bool notice
                required property string delivery
                required property var missedBy
                readonly property string status: own ? root.deliveryText(delivery, missedBy) : ""

                width: ListView.view.width
                height: column.implicitHeight
                // Read out as one line: who, when, what, and what became of it.
                Accessible.role: Accessible.ListItem
                Accessible.name: notice ? text : (own ? "You" : name) + ", " + time + ": " + text + (status ? ". " + status : "")

                ColumnLayout {
                    id: column
                    width: parent.width
                    spacing: 2
                    Label {
                        visible: message.notice
                        Layout.fillWidth: true
                        text: message.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#5F6368"
                        font.italic: true
                        horizontalAlignment: Text.AlignHCenter
                    }
                    // Name and time in a row of their own: nothing in a message can move them.
                    RowLayout {
                        visible: !message.notice
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: message.own ? "You" : message.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.bold: true
                            color: message.own ? "#1A73E8" : "#202124"
                        }
                        Label {
                            text: message.time
                            textFormat: Text.PlainText
                            color: "#5F6368"
                            font.pixelSize: 11
                        }
                    }
                    Rectangle {
                        visible: !message.notice
                        Layout.fillWidth: true
                        implicitHeight: body.implicitHeight + 12
                        radius: 8
                        color: message.own ? "#E8F0FE" : "#F1F3F4"
                        Label {
                            id: body
                            objectName: "chatText"
                            anchors.fill: parent
                            anchors.margins: 6
                            // Escaped in the model; the links are the only markup.
                            text: message.linkedText
                            textFormat: Text.StyledText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            linkColor: "#1A73E8"
                            onLinkActivated: link => {
                                if (/^https?:\/\//i.test(link))
                                    Qt.openUrlExternally(link);
                            }
                            HoverHandler {
                                cursorShape: body.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor
                            }
                        }
                    }
                    Label {
                        visible: message.status !== ""
                        Layout.fillWidth: true
                        text: message.status
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: message.delivery === "not-delivered" ? "#C5221F" : "#5F6368"
                        font.pixelSize: 11
                    }
                }
            }
        }

        Label {
            id: refusal
            objectName: "chatRefusal"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: "#C5221F"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.maximumHeight: 120
            TextArea {
                id: input
                objectName: "chatInput"
                placeholderText: "Message everyone"
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                Accessible.name: "Message everyone"
                Accessible.description: "Enter sends, Shift+Enter starts a new line"
                onTextChanged: if (refusal.text !== "" && text === "")
                    refusal.text = ""
                Keys.onPressed: event => {
                    // Tab leaves the field, as everywhere else in the window, rather than
                    // typing a tab.
                    if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                        const next = input.nextItemInFocusChain(event.key === Qt.Key_Tab);
                        if (next)
                            next.forceActiveFocus(Qt.TabFocusReason);
                        event.accepted = true;
                        return;
                    }
                    const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter;
                    if (enter && !(event.modifiers & Qt.ShiftModifier)) {
                        root.send();
                        event.accepted = true;
                    }
                }
            }
        }
    }

    FileDialog {
        id: saveDialog
        title: "Save the conversation"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Text files (*.txt)"]
        defaultSuffix: "txt"
        onAccepted: if (!root.chat.save(selectedFile.toString()))
            refusal.text = "The conversation could not be saved there."
    }
}
