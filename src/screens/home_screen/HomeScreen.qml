// The one page: the login form until the room is joined, then the tile grid and the
// control bar; the settings from the tool bar at any time. The room is rebuilt only when the call manager announces a change; the
// live indicators reach each tile through its own observable values.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvoro
import "roomGrid.js" as RoomGrid

Page {
    id: root
    property StackView pageStack: null
    property var window: null
    property var tiles: []

    CallManager {
        id: callManager
        onChanged: root.tiles = root.buildTiles()
        onLoginRefused: reason => {
            if (reason === "password-required" || reason === "wrong-password") {
                passwordDialog.reason = reason
                passwordDialog.open()
            }
        }
        onDesktopSourcesListed: sources => {
            if (!root.visible)
                return
            shareDialog.sources = sources
            shareDialog.open()
        }
    }
    Component.onDestruction: callManager.dispose()

    header: ToolBar {
        Label {
            anchors.centerIn: parent
            text: "Talvoro"
            font.pixelSize: 20
            color: "white"
        }
        ToolButton {
            objectName: "settingsButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Icon { name: "settings"; color: "white" }
            ToolTip.visible: hovered
            ToolTip.text: "Settings"
            onClicked: settingsDialog.open()
        }
    }

    LoginForm {
        id: loginForm
        objectName: "loginForm"
        anchors.fill: parent
        visible: !callManager.isInRoom
        serverAddress: "localhost:8080"
        refusal: callManager.loginError
        onJoin: callManager.joinRoom(loginForm.serverAddress, loginForm.username)
    }

    function buildTiles() {
        const list = []
        if (callManager.myId !== "")
            list.push({ kind: "local" })
        for (const user of callManager.users) {
            if (user.id === callManager.myId)
                continue
            list.push({ kind: "user", user: user })
            if (user.screenRenderer)
                list.push({ kind: "screen", user: user })
        }
        return list
    }

    function toggleScreenShare() {
        if (callManager.isScreenSharing)
            callManager.stopSharing()
        else
            callManager.listDesktopSources()
    }

    function openFullscreen(renderer, title) {
        pageStack.push(screenView, { renderer: renderer, caption: title, window: root.window })
    }

    ColumnLayout {
        anchors.fill: parent
        visible: callManager.isInRoom
        spacing: 0

        Item {
            id: gridArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property int spacing: RoomGrid.spacing
            readonly property real tileWidth: RoomGrid.tileWidth(width)
            readonly property real tileHeight: RoomGrid.tileHeight(width)

            GridView {
                id: grid
                objectName: "roomGrid"
                anchors.fill: parent
                anchors.rightMargin: -gridArea.spacing
                cellWidth: gridArea.tileWidth + gridArea.spacing
                cellHeight: gridArea.tileHeight + gridArea.spacing
                model: root.tiles
                delegate: UserGridItem {
                    required property var modelData
                    readonly property var user: modelData.user
                    width: gridArea.tileWidth
                    height: gridArea.tileHeight
                    isLocal: modelData.kind === "local"
                    isScreen: modelData.kind === "screen"
                    renderer: isLocal ? callManager.localRenderer : isScreen ? user.screenRenderer : user.renderer
                    name: isLocal ? loginForm.username + " (You)" : user.name
                    isSharing: modelData.kind === "user" && user.isSharing
                    audioLevel: isScreen ? null : callManager.audioLevelOf(isLocal ? callManager.myId : user.id)
                    ping: isScreen ? null : callManager.pingOf(isLocal ? callManager.myId : user.id)
                    volume: modelData.kind === "user" ? user.volume : 1.0
                    isAudioMuted: modelData.kind === "user" && user.isAudioMuted
                    isMicMuted: isLocal && callManager.isMuted
                    isPushToTalk: isLocal && callManager.pushToTalk.enabled
                    isTalking: isLocal && callManager.isTalking
                    requestShare: modelData.kind === "user" && user.isSharing && !user.screenRenderer
                                  ? () => callManager.watchScreen(user.id) : null
                    fullscreen: isScreen ? () => root.openFullscreen(user.screenRenderer, user.name + "'s Screen") : null
                    stopWatching: isScreen ? () => callManager.stopWatchingScreen(user.id) : null
                    changeMute: modelData.kind === "user" ? muted => callManager.setUserMuted(user.id, muted) : null
                    changeVolume: modelData.kind === "user" ? value => callManager.setUserVolume(user.id, value) : null
                }
            }
        }

        CallControls {
            Layout.fillWidth: true
            isMuted: callManager.isMuted
            isPushToTalk: callManager.pushToTalk.enabled
            isTalking: callManager.isTalking
            talkKey: callManager.pushToTalk.keyName
            isScreenSharing: callManager.isScreenSharing
            onToggleMic: callManager.toggleMicrophone()
            onToggleScreenShare: root.toggleScreenShare()
            onLeave: callManager.leave()
        }
    }

    PasswordDialog {
        id: passwordDialog
        objectName: "passwordDialog"
        parent: Overlay.overlay
        onEntered: password => callManager.joinRoom(loginForm.serverAddress, loginForm.username, password)
    }

    SettingsDialog {
        id: settingsDialog
        objectName: "settingsDialog"
        parent: Overlay.overlay
        devices: callManager.audioDevices
        pushToTalk: callManager.pushToTalk
    }

    ScreenShareDialog {
        id: shareDialog
        parent: Overlay.overlay
        onChosen: (sourceId, width, height, frameRate) => callManager.startSharing(sourceId, width, height, frameRate)
    }

    Component {
        id: screenView
        ScreenView {
            onCloseRequested: root.pageStack.pop()
        }
    }
}
