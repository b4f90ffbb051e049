// One watched screen as large as the window allows, with a full-screen toggle. Esc closes
// it as the close button does, F11 toggles full screen as the floating button does.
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
    signal closeRequested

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

    VideoSurface {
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
