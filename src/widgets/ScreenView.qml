// One watched screen as large as the window allows, with a full-screen toggle. Esc closes
// it as the close button does, F11 toggles full screen as the floating button does. A small
// bar keeps the call at hand (microphone, deafen, leave, close): it fades out after a few
// seconds without the mouse moving, and comes back when it moves or the keyboard reaches it.
import QtQuick
import QtQuick.Controls
import Talvoro

Page {
    id: root
    property QtObject renderer: null
    property string caption
    property var window: null
    property bool isFullscreen: false
    // How the window was shown before full screen (maximised, say), to go back to it.
    property int windowedVisibility: Window.Windowed
    // The call, as the room's control bar shows it.
    property bool isMuted
    property bool isDeafened
    // How long the bar stays after the mouse last moved.
    property int barTimeout: 3000
    signal closeRequested
    signal toggleMic
    signal toggleDeafen
    signal leave

    background: Rectangle {
        color: "black"
    }
    Accessible.role: Accessible.Pane
    Accessible.name: caption

    // Only while the viewer is the page shown, not while it comes or goes.
    readonly property bool isShown: StackView.status === StackView.Active || StackView.view === null
    Shortcut {
        sequence: "Esc"
        enabled: root.isShown
        onActivated: root.closeRequested()
    }
    Shortcut {
        sequence: "F11"
        enabled: root.isShown
        onActivated: root.toggleFullscreen()
    }

    VideoView {
        anchors.fill: parent
        renderer: root.renderer
        smooth: false  // fast filtering: a screen is mostly shown near its own size
    }
    Component.onDestruction: if (isFullscreen)
        restoreWindow()  // leaving the page leaves full screen

    function restoreWindow() {
        if (!window)
            return;
        if (windowedVisibility === Window.Maximized)
            window.showMaximized();
        else
            window.showNormal();
    }

    function toggleFullscreen() {
        isFullscreen = !isFullscreen;
        if (!window)
            return;
        if (isFullscreen) {
            windowedVisibility = window.visibility;
            window.showFullScreen();
        } else {
            restoreWindow();
        }
    }

    Rectangle {
        objectName: "titleBar"
        visible: !root.isFullscreen
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        height: 56
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Qt.rgba(0, 0, 0, 0.8)
            }
            GradientStop {
                position: 1
                color: "transparent"
            }
        }
        Label {
            anchors {
                left: parent.left
                right: closeButton.left
                leftMargin: 16
                rightMargin: 8
                verticalCenter: parent.verticalCenter
            }
            elide: Text.ElideRight
            text: root.caption
            textFormat: Text.PlainText  // holds the sharer's name
            color: "white"
            font.bold: true
        }
        ToolButton {
            id: closeButton
            objectName: "closeButton"
            anchors {
                right: parent.right
                rightMargin: 8
                verticalCenter: parent.verticalCenter
            }
            focusPolicy: Qt.TabFocus
            Accessible.name: "Close viewer"
            contentItem: Icon {
                name: "close"
                color: "white"
            }
            onClicked: root.closeRequested()
            FocusRing {
                control: closeButton
            }
        }
    }

    // Any movement of the mouse over the picture brings the bar back. Qt Quick also tells
    // of a mouse that stands still whenever the scene under it changes (the bar fading):
    // only a new position counts.
    HoverHandler {
        id: pointer
        property point last
        onPointChanged: if (point.scenePosition !== last) {
            last = point.scenePosition;
            callBar.reveal();
        }
    }

    Rectangle {
        id: callBar
        objectName: "callBar"
        readonly property bool focused: micToggle.activeFocus || deafenToggle.activeFocus || leaveButton.activeFocus || closeBarButton.activeFocus
        property bool recent: true  // the mouse moved within barTimeout
        readonly property bool shown: recent || focused || barHover.hovered
        function reveal() {
            recent = true;
            hideTimer.restart();
        }
        anchors {
            horizontalCenter: parent.horizontalCenter
            bottom: parent.bottom
            bottomMargin: 16
        }
        width: barRow.implicitWidth + 16
        height: barRow.implicitHeight + 12
        radius: height / 2
        color: Qt.rgba(0.12, 0.12, 0.12, 0.85)
        // Faded, not gone: Tab and a screen reader still reach its buttons.
        opacity: shown ? 1 : 0
        Behavior on opacity  {
            NumberAnimation {
                duration: 200
            }
        }
        Accessible.role: Accessible.ToolBar
        Accessible.name: "Call controls"
        Timer {
            id: hideTimer
            interval: root.barTimeout
            running: true
            onTriggered: callBar.recent = false
        }
        HoverHandler {
            id: barHover
        }

        Row {
            id: barRow
            anchors.centerIn: parent
            spacing: 8
            BarButton {
                id: micToggle
                objectName: "viewerMicButton"
                iconName: root.isMuted ? "mic_off" : "mic"
                fill: root.isMuted ? "#F44336" : "transparent"
                tip: "Toggle Microphone (Ctrl+M)"
                Accessible.name: root.isMuted ? "Unmute microphone" : "Mute microphone"
                onClicked: root.toggleMic()
            }
            BarButton {
                id: deafenToggle
                objectName: "viewerDeafenButton"
                iconName: root.isDeafened ? "headset_off" : "headset"
                fill: root.isDeafened ? "#F44336" : "transparent"
                tip: root.isDeafened ? "Undeafen (Ctrl+D)" : "Deafen (Ctrl+D)"
                Accessible.name: root.isDeafened ? "Undeafen" : "Deafen"
                onClicked: root.toggleDeafen()
            }
            BarButton {
                id: leaveButton
                objectName: "viewerLeaveButton"
                iconName: "call_end"
                fill: "red"
                tip: "Leave Call"
                Accessible.name: "Leave call"
                onClicked: root.leave()
            }
            BarButton {
                id: closeBarButton
                objectName: "viewerCloseBarButton"
                iconName: "close"
                tip: "Close Viewer (Esc)"
                Accessible.name: "Back to the room"
                onClicked: root.closeRequested()
            }
        }
    }

    component BarButton: RoundButton {
        id: button
        property string iconName
        property color fill: "transparent"
        property string tip
        implicitWidth: 48
        implicitHeight: 48
        flat: true
        focusPolicy: Qt.TabFocus
        Accessible.role: Accessible.Button
        Accessible.description: tip
        ToolTip.visible: hovered && callBar.shown
        ToolTip.text: tip
        background: Rectangle {
            radius: width / 2
            color: button.fill
        }
        contentItem: Icon {
            name: button.iconName
            color: "white"
        }
        FocusRing {
            control: button
        }
    }

    RoundButton {
        id: fullscreenToggle
        objectName: "fullscreenToggle"
        focusPolicy: Qt.TabFocus
        Accessible.name: root.isFullscreen ? "Leave full screen" : "Full screen"
        FocusRing {
            control: fullscreenToggle
        }
        anchors {
            right: parent.right
            bottom: parent.bottom
            margins: 16
        }
        contentItem: Icon {
            name: root.isFullscreen ? "fullscreen_exit" : "fullscreen"
            color: "black"
        }
        onClicked: root.toggleFullscreen()
    }
}
