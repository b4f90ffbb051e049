// The bar under the room: microphone, screen share, chat (with the unread count), leave. Each button is named for what a
// press does now; the tooltips stay as they are.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: root
    property bool isMuted
    property bool isPushToTalk
    property bool isTalking
    property string talkKey  // the push-to-talk key's name
    property bool isScreenSharing
    property bool isChatOpen
    property int unreadMessages
    signal toggleMic
    signal toggleScreenShare
    signal toggleChat
    signal leave

    // Where the keyboard starts in a call.
    function focusMicrophone() {
        micButton.forceActiveFocus(Qt.TabFocusReason);
    }
    function focusChat() {
        chatButton.forceActiveFocus(Qt.TabFocusReason);
    }

    implicitHeight: 72
    color: "#F3F4F9"

    component BarButton: RoundButton {
        id: button
        property string iconName
        property color iconColor: "black"
        property color fill: "transparent"
        property string tip
        property string accessibleName  // says what a press does now
        implicitWidth: 56
        implicitHeight: 56
        flat: true
        focusPolicy: Qt.TabFocus
        ToolTip.visible: hovered
        ToolTip.text: tip
        Accessible.role: Accessible.Button
        Accessible.name: accessibleName
        Accessible.description: tip
        background: Rectangle {
            radius: width / 2
            color: button.fill
        }
        contentItem: Icon {
            name: button.iconName
            color: button.iconColor
        }
        FocusRing {
            control: button
        }
    }

    RowLayout {
        anchors.centerIn: parent
        spacing: 24
        BarButton {
            id: micButton
            objectName: "micButton"
            // Under push-to-talk: an outlined microphone until the key is held, green while it is.
            readonly property bool waiting: root.isPushToTalk && !root.isMuted && !root.isTalking
            iconName: root.isMuted ? "mic_off" : waiting ? "mic_none" : "mic"
            iconColor: root.isMuted ? "red" : root.isPushToTalk && root.isTalking ? "white" : "black"
            fill: root.isMuted ? Qt.rgba(1, 0, 0, 0.2) : root.isPushToTalk && root.isTalking ? "green" : "transparent"
            tip: root.isPushToTalk && !root.isMuted ? "Hold " + root.talkKey + " to Talk" : "Toggle Microphone"
            accessibleName: root.isMuted ? "Unmute microphone" : "Mute microphone"
            onClicked: root.toggleMic()
        }
        BarButton {
            objectName: "shareButton"
            iconName: "screen_share"
            iconColor: root.isScreenSharing ? "green" : "black"
            fill: root.isScreenSharing ? Qt.rgba(0, 0.5, 0, 0.2) : "transparent"
            tip: "Share Screen"
            accessibleName: root.isScreenSharing ? "Stop sharing screen" : "Share screen"
            onClicked: root.toggleScreenShare()
        }
        BarButton {
            objectName: "leaveButton"
            iconName: "call_end"
            iconColor: "white"
            fill: "red"
            tip: "Leave Call"
            accessibleName: "Leave call"
            onClicked: root.leave()
        }
    }
    // At the end of the bar, apart from the call's own controls.
    BarButton {
        id: chatButton
        objectName: "chatButton"
        anchors {
            right: parent.right
            rightMargin: 24
            verticalCenter: parent.verticalCenter
        }
        iconName: "chat"
        iconColor: root.isChatOpen ? "#1A73E8" : "black"
        fill: root.isChatOpen ? Qt.rgba(0.1, 0.45, 0.91, 0.15) : "transparent"
        tip: "Chat"
        accessibleName: (root.isChatOpen ? "Close chat" : "Open chat") + (root.unreadMessages > 0 ? ", " + root.unreadMessages + " unread" : "")
        onClicked: root.toggleChat()
        Rectangle {
            objectName: "unreadBadge"
            visible: root.unreadMessages > 0 && !root.isChatOpen
            anchors {
                top: parent.top
                right: parent.right
                topMargin: 4
                rightMargin: 2
            }
            height: 20
            width: Math.max(height, count.implicitWidth + 10)
            radius: height / 2
            color: "#D93025"
            Label {
                id: count
                anchors.centerIn: parent
                text: root.unreadMessages > 99 ? "99+" : root.unreadMessages
                color: "white"
                font.pixelSize: 11
                font.bold: true
                Accessible.ignored: true
            }
        }
    }
}
