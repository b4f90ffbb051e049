// The one page: the login form until the room is joined, then the tile grid and the
// control bar; the settings from the tool bar at any time. The grid's model is the call
// manager's list of tiles, which changes in place; the live indicators reach each tile
// through its own observable values.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvoro

Page {
    id: root
    property StackView pageStack: null
    property var window: null
    // The user whose screen tile takes the keyboard focus when it comes; empty for none.
    property string screenTakesFocus: ""
    // The window's title: the server's name while in a call.
    readonly property string windowTitle: callManager.isInRoom ? "Talvoro – " + callManager.serverName(loginForm.serverAddress) : "Talvoro"

    CallManager {
        id: callManager
        onLoginRefused: reason => {
            if (reason === "password-required" || reason === "wrong-password") {
                passwordDialog.reason = reason;
                passwordDialog.open();
            } else if (reason === "untrusted-certificate" || reason === "certificate-changed") {
                certificateDialog.open();
            }
        }
        // Not an error: nothing is shared, and the call goes on.
        onScreenShareCancelled: shareNotice.show("Screen sharing cancelled")
        onScreenShareFailed: reason => shareNotice.show("Screen sharing failed: " + reason)
        onScreenShareEnded: shareNotice.show("Screen sharing ended")
        onConnectionRestored: shareNotice.show("Connected to the server again")
        onDesktopSourcesListed: sources => {
            if (!root.visible)
                return;
            shareDialog.sources = sources;
            shareDialog.open();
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
            id: deafenButton
            objectName: "deafenButton"
            anchors.right: settingsButton.left
            anchors.verticalCenter: parent.verticalCenter
            visible: callManager.isInRoom
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.Button
            Accessible.name: callManager.isDeafened ? "Undeafen" : "Deafen"
            Accessible.description: "Hear nobody and mute the microphone (Ctrl+D)"
            FocusRing {
                control: deafenButton
            }
            background: Rectangle {
                radius: height / 2
                color: callManager.isDeafened ? "#F44336" : "transparent"
            }
            contentItem: Icon {
                name: callManager.isDeafened ? "headset_off" : "headset"
                color: "white"
            }
            ToolTip.visible: hovered
            ToolTip.text: callManager.isDeafened ? "Undeafen (Ctrl+D)" : "Deafen (Ctrl+D)"
            onClicked: callManager.toggleDeafened()
        }
        ToolButton {
            id: settingsButton
            objectName: "settingsButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            focusPolicy: Qt.TabFocus
            Accessible.name: "Settings"
            FocusRing {
                control: settingsButton
            }
            contentItem: Icon {
                name: "settings"
                color: "white"
            }
            ToolTip.visible: hovered
            ToolTip.text: "Settings"
            onClicked: settingsDialog.open()
        }
    }

    StatusBanner {
        id: statusBanner
        z: 1
        objectName: "statusBanner"
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        text: callManager.connectionStatus
        cancelText: callManager.isInRoom ? "Leave" : "Cancel"
        onCancel: callManager.leave()
    }

    SoundServerBanner {
        id: soundServerBanner
        z: 1
        objectName: "soundServerBanner"
        anchors {
            left: parent.left
            right: parent.right
            top: statusBanner.bottom
        }
        soundServer: callManager.audioDevices.soundServer
    }

    LoginForm {
        id: loginForm
        objectName: "loginForm"
        anchors.fill: parent  // the banner lies over its top, so that the form does not jump
        visible: !callManager.isInRoom
        // As the last join the server took left them; a first start offers this machine's server.
        serverAddress: callManager.rememberedAddress || "localhost:8080"
        username: callManager.rememberedName
        refusal: callManager.loginError
        addressProblem: address => callManager.addressProblem(address)
        nameProblem: name => callManager.nameProblem(name)
        maxNameLength: callManager.maxNameLength
        onJoin: callManager.joinRoom(loginForm.serverAddress, loginForm.name)
    }

    // The microphone from anywhere in the call, as its button.
    Shortcut {
        sequence: "Ctrl+M"
        enabled: callManager.isInRoom
        onActivated: callManager.toggleMicrophone()
    }
    Shortcut {
        sequence: "Ctrl+D"
        enabled: callManager.isInRoom
        onActivated: callManager.toggleDeafened()
    }

    function toggleScreenShare() {
        if (callManager.isScreenSharing)
            callManager.stopSharing();
        else
            callManager.listDesktopSources();
    }

    function openFullscreen(renderer, title) {
        pageStack.push(screenView, {
                "renderer": renderer,
                "caption": title,
                "window": root.window
            });
    }

    ColumnLayout {
        anchors {
            left: parent.left
            right: parent.right
            top: soundServerBanner.bottom
            bottom: parent.bottom
        }
        visible: callManager.isInRoom
        spacing: 0
        onVisibleChanged: if (visible)
            controls.focusMicrophone()

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            TileGrid {
                id: grid
                objectName: "roomGrid"
                Layout.fillWidth: true
                Layout.fillHeight: true
                model: callManager.tiles
                isScreenRow: row => callManager.tiles.kindAt(row) === "screen"
                delegate: UserGridItem {
                    required property var model
                    readonly property string userId: model.userId
                    width: grid.tileWidth
                    height: grid.tileHeight
                    isLocal: model.kind === "local"
                    isScreen: model.kind === "screen"
                    renderer: model.renderer
                    name: isLocal ? model.name + " (You)" : model.name
                    isSharing: isLocal ? callManager.isScreenSharing : model.isSharing
                    watchers: isLocal ? callManager.screenWatchers : 0
                    watcherNames: isLocal ? callManager.screenWatcherNames : []
                    audioLevel: isScreen ? null : callManager.audioLevelOf(isLocal ? callManager.myId : userId)
                    ping: isScreen ? null : callManager.pingOf(isLocal ? callManager.myId : userId)
                    loss: isUser ? callManager.lossOf(userId) : null
                    volume: model.volume
                    isAudioMuted: model.isAudioMuted
                    boost: model.boost
                    isMicMuted: isLocal ? callManager.isMuted : model.isMicMuted
                    isDeafened: isLocal ? callManager.isDeafened : model.isDeafened
                    isPushToTalk: isLocal && callManager.pushToTalk.enabled
                    isTalking: isLocal && callManager.isTalking
                    requestShare: isUser && model.isSharing && !model.isWatched ? () => {
                        // "Watch" goes once pressed; from the keyboard, the focus goes on to the
                        // screen that comes.
                        if (Window.activeFocusItem && Window.activeFocusItem.objectName === "watchButton")
                            root.screenTakesFocus = userId;
                        callManager.watchScreen(userId);
                    } : null
                    fullscreen: isScreen ? () => root.openFullscreen(model.renderer, model.name + "'s Screen") : null
                    stopWatching: isScreen ? () => callManager.stopWatchingScreen(userId) : null
                    changeMute: isUser ? muted => callManager.setUserMuted(userId, muted) : null
                    changeVolume: isUser ? value => callManager.setUserVolume(userId, value) : null
                    changeBoost: isUser ? value => callManager.setUserBoost(userId, value) : null
                    verificationCode: isUser ? model.verificationCode : ""
                    identity: isUser ? model.identity : ""
                    verify: isUser ? () => {
                        verifyDialog.peerId = userId;
                        verifyDialog.name = model.name;
                        verifyDialog.code = model.verificationCode;
                        verifyDialog.identity = model.identity;
                        verifyDialog.open();
                    } : null
                    Component.onCompleted: if (isScreen && root.screenTakesFocus === userId) {
                        root.screenTakesFocus = "";
                        focusScreenButtons();
                    }
                }
            }
            ChatPanel {
                id: chatPanel
                objectName: "chatPanel"
                visible: callManager.chat.panelOpen
                Layout.fillHeight: true
                Layout.preferredWidth: 320
                chat: callManager.chat
                onCloseRequested: {
                    callManager.chat.panelOpen = false;
                    controls.focusChat();
                }
            }
        }

        CallControls {
            id: controls
            Layout.fillWidth: true
            isMuted: callManager.isMuted || callManager.isDeafened  // deafened mutes too
            isPushToTalk: callManager.pushToTalk.enabled
            isTalking: callManager.isTalking
            talkKey: callManager.pushToTalk.keyName
            isScreenSharing: callManager.isScreenSharing
            isChatOpen: callManager.chat.panelOpen
            unreadMessages: callManager.chat.unread
            onToggleChat: {
                callManager.chat.panelOpen = !callManager.chat.panelOpen;
                if (callManager.chat.panelOpen)
                    chatPanel.focusInput();
            }
            onToggleMic: callManager.toggleMicrophone()
            onToggleScreenShare: root.toggleScreenShare()
            onLeave: callManager.leave()

            // Talking into a muted microphone: said over the room, just above the microphone
            // button, without moving the tiles.
            Rectangle {
                objectName: "mutedSpeechNotice"
                anchors {
                    bottom: parent.top
                    bottomMargin: 8
                    horizontalCenter: parent.horizontalCenter
                }
                visible: callManager.speakingWhileMuted
                implicitWidth: mutedSpeechText.implicitWidth + 24
                implicitHeight: mutedSpeechText.implicitHeight + 12
                radius: height / 2
                color: "#323232"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: mutedSpeechText.text
                Label {
                    id: mutedSpeechText
                    anchors.centerIn: parent
                    Accessible.ignored: true
                    text: callManager.isDeafened ? "You are deafened and muted: nobody hears you. Ctrl+D to undeafen." : "You are muted: nobody hears you. Ctrl+M to unmute."
                    color: "white"
                }
            }
        }
    }

    Notice {
        id: shareNotice
        objectName: "shareNotice"
        z: 2
        anchors {
            horizontalCenter: parent.horizontalCenter
            bottom: parent.bottom
            bottomMargin: controls.height + 16
        }
    }

    PasswordDialog {
        id: passwordDialog
        objectName: "passwordDialog"
        parent: Overlay.overlay
        onEntered: password => callManager.joinRoom(loginForm.serverAddress, loginForm.username, password)
    }

    CertificateDialog {
        id: certificateDialog
        objectName: "certificateDialog"
        parent: Overlay.overlay
        question: callManager.certificates
    }

    VerifyDialog {
        id: verifyDialog
        objectName: "verifyDialog"
        property string peerId
        parent: Overlay.overlay
        onVerified: callManager.markVerified(peerId, code)
    }

    SettingsDialog {
        id: settingsDialog
        objectName: "settingsDialog"
        parent: Overlay.overlay
        devices: callManager.audioDevices
        pushToTalk: callManager.pushToTalk
        notices: callManager.notices
        sounds: callManager.sounds
    }

    ScreenShareDialog {
        id: shareDialog
        parent: Overlay.overlay
        onChosen: (sourceId, width, height, frameRate, bitrate) => callManager.startSharing(sourceId, width, height, frameRate, bitrate)
    }

    Component {
        id: screenView
        ScreenView {
            isMuted: callManager.isMuted || callManager.isDeafened  // deafened mutes too
            isDeafened: callManager.isDeafened
            onCloseRequested: root.pageStack.pop()
            onToggleMic: callManager.toggleMicrophone()
            onToggleDeafen: callManager.toggleDeafened()
            // The viewer belongs to the call: leaving shows the room's page again, with the form.
            onLeave: {
                root.pageStack.pop();
                callManager.leave();
            }
        }
    }
}
