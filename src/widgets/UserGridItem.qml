// One tile of the room: the local user, a remote user, or a watched screen. A screen
// reader hears it as a group named after its user, described in words: what the colours
// and badges show.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvoro
import QtQuick.Controls.Material

Rectangle {
    id: root
    property QtObject renderer: null
    property string name
    property bool isLocal
    property bool isSharing
    property bool isScreen
    property QtObject audioLevel: null  // value: 0.0 to 1.0
    property QtObject ping: null        // value: milliseconds, or null
    property QtObject loss: null        // value: the share of the voice lost lately, 0.0 to 1.0, or null
    property var requestShare: null     // actions; absent ones are not offered
    property var fullscreen: null
    property var stopWatching: null
    property real volume: 1.0
    property real boost: 1.0  // multiplies the volume: 1.0, 1.5 or 2.0
    property bool isAudioMuted
    property var changeVolume: null
    property var changeMute: null
    property var changeBoost: null
    // The code to compare aloud ("" until there is one), and "unverified", "verified",
    // "changed", "unreadable" or "" (see the call manager's tiles).
    property string verificationCode
    property string identity
    property var verify: null  // opens the dialog that compares the code
    // The microphone: muted, or waiting for the push-to-talk key, or open. For a remote
    // user, what that user said; a user who never said shows nothing.
    property bool isMicMuted
    property bool isDeafened
    property bool isPushToTalk
    property bool isTalking
    // The local tile while sharing: how many the screen goes to, and their names.
    property int watchers
    property var watcherNames: []

    // The local microphone counts as speaking only while others can hear it.
    readonly property real level: audioLevel && (!isLocal || isTalking) ? audioLevel.value : 0
    readonly property bool isUser: !isLocal && !isScreen
    // Only a picture counts: a stream of sound alone, or video not yet arrived, would show
    // black where the initial belongs.
    readonly property bool hasPicture: renderer !== null && renderer.hasStream && renderer.frameSize.width > 0
    readonly property bool isSpeaking: !isScreen && level > 0.05
    readonly property string caption: isScreen ? name + "'s Screen" : name
    readonly property var pingMs: isUser && ping ? ping.value : undefined
    // A loss of 2 % is heard now and then, one of 10 % all the time; below 2 % nothing is said.
    readonly property real lost: isUser && loss && loss.value !== null && loss.value !== undefined ? loss.value : 0
    readonly property string lossWords: lost >= 0.1 ? "losing much of the voice" : lost >= 0.02 ? "losing some of the voice" : ""
    readonly property string watchersText: watchers === 0 ? "nobody watching" : watchers + " watching"
    readonly property string watcherList: watcherNames.join(", ")
    // What the sharing badge's tooltip says, and a screen reader hears of it.
    readonly property string watchersInFull: watcherList ? watchersText + ": " + watcherList : watchersText
    // The boost as the button shows it: a factor, so that it is never read as the volume.
    readonly property string boostTimes: String(Math.round(boost * 10) / 10)
    readonly property string boostFactor: "×" + boostTimes

    // "Bob, speaking, muted by you, sharing a screen, ping 45 ms, losing some of the voice".
    function describe() {
        const parts = [caption];
        if (isSpeaking)
            parts.push("speaking");
        if (isDeafened)
            parts.push("deafened");
        else if (isMicMuted)
            parts.push("microphone muted");
        if (isUser && isAudioMuted)
            parts.push("muted by you");
        if (isUser && boost > 1)
            parts.push("boosted to " + Math.round(boost * 100) + " %");
        if (isUser && isSharing)
            parts.push("sharing a screen");
        if (isLocal && isSharing)
            parts.push("sharing a screen, " + watchersInFull);
        if (pingMs !== undefined && pingMs !== null)
            parts.push("ping " + pingMs + " ms");
        if (lossWords)
            parts.push(lossWords);
        if (isUser && identity === "verified")
            parts.push("verified");
        if (isUser && identity === "changed")
            parts.push("using a different identity than when you verified them");
        return parts.join(", ");
    }

    // The boost menu, at the pointer or under its button.
    function openBoostMenu(x, y) {
        if (!isUser || !changeBoost)
            return;
        boostMenu.popup(root, x, y);
    }

    // A screen tile's first button takes the keyboard focus.
    function focusScreenButtons() {
        fullscreenButton.forceActiveFocus(Qt.TabFocusReason);
    }

    Accessible.role: Accessible.Grouping
    Accessible.name: caption
    Accessible.description: describe()

    radius: 12
    color: "#1E1E1E"
    clip: true
    // A tile repaints alone through OpenGL; the software renderer repaints only what changed
    // anyway, and a layer would draw each video frame twice.
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software

    // 1. Media, or a placeholder letter.
    VideoView {
        id: video
        anchors.fill: parent
        visible: root.hasPicture
        renderer: root.renderer
        crop: !root.isScreen
        transform: Scale {
            origin.x: video.width / 2
            xScale: root.isLocal && !root.isScreen ? -1 : 1
        }
    }

    Rectangle {
        objectName: "placeholder"
        visible: !video.visible
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height) * 0.4
        height: width
        radius: width / 2
        color: "#3A3A3A"
        Accessible.ignored: true
        Label {
            objectName: "initial"
            anchors.centerIn: parent
            Accessible.ignored: true  // the tile's name says it
            text: InitialLetter.of(root.name)
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: parent.width * 0.45
        }
    }

    // 2. Ping badge, ringed while the connection loses voice; its tooltip says so in words.
    Rectangle {
        id: pingBadge
        objectName: "pingBadge"
        readonly property var ms: root.pingMs
        readonly property color tone: ms < 100 ? "#4CAF50" : ms < 200 ? "#FFEB3B" : "#F44336"
        readonly property string summary: "Ping " + ms + " ms" + (root.lossWords ? ": the connection is " + root.lossWords : "")
        visible: root.isUser && ms !== undefined && ms !== null
        x: 8
        y: 8
        height: 24
        width: pingRow.implicitWidth + 16
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.6)
        border.width: root.lossWords ? 2 : 0
        border.color: root.lost >= 0.1 ? "#F44336" : "#FFC107"
        HoverHandler {
            id: pingHover
        }
        ToolTip {
            objectName: "pingTip"
            visible: pingHover.hovered
            text: pingBadge.summary
        }
        Row {
            id: pingRow
            anchors.centerIn: parent
            spacing: 4
            Icon {
                name: "signal_cellular_alt"
                size: 14
                color: parent.parent.tone
            }
            Label {
                objectName: "pingText"
                Accessible.ignored: true  // the tile's description says it
                text: parent.parent.ms + "ms"
                color: parent.parent.tone
                font.pixelSize: 12
            }
        }
    }

    // The microphone's state, when it is not simply open: the own one, and what a remote
    // user said (beside the ping badge).
    Rectangle {
        objectName: "micBadge"
        readonly property bool closed: root.isMicMuted || root.isDeafened
        readonly property color tone: closed ? "#F44336" : root.isTalking ? "#4CAF50" : "white"
        visible: !root.isScreen && (closed || root.isLocal && root.isPushToTalk)
        x: root.isUser && pingBadge.visible ? pingBadge.x + pingBadge.width + 6 : 8
        y: 8
        Accessible.role: Accessible.StaticText
        Accessible.name: root.isDeafened ? root.name + " is deafened" : root.isMicMuted ? root.name + "'s microphone is muted" : "Push to talk"
        height: 24
        width: micRow.implicitWidth + 16
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.6)
        Row {
            id: micRow
            anchors.centerIn: parent
            spacing: 4
            Icon {
                name: root.isDeafened ? "headset_off" : root.isMicMuted ? "mic_off" : root.isTalking ? "mic" : "mic_none"
                size: 14
                color: parent.parent.tone
            }
            Label {
                Accessible.ignored: true  // the badge's name says it
                text: root.isDeafened ? "Deafened" : root.isMicMuted ? "Muted" : root.isTalking ? "Talking" : "Push to talk"
                color: parent.parent.tone
                font.pixelSize: 12
            }
        }
    }

    // The own share, and who gets it.
    Rectangle {
        objectName: "sharingBadge"
        visible: root.isLocal && root.isSharing
        HoverHandler {
            id: sharingHover
        }
        ToolTip {
            id: watchersTip
            objectName: "watchersTip"
            visible: sharingHover.hovered && root.watcherList !== ""
            text: "Watching: " + root.watcherList
            contentItem: Text {
                text: watchersTip.text
                textFormat: Text.PlainText  // names are what people typed, never markup
                font: watchersTip.font
                color: watchersTip.Material.foreground
                wrapMode: Text.Wrap
            }
        }
        anchors {
            top: parent.top
            right: parent.right
            margins: 8
        }
        height: 24
        width: sharingRow.implicitWidth + 16
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.6)
        Row {
            id: sharingRow
            anchors.centerIn: parent
            spacing: 4
            Icon {
                name: "screen_share"
                size: 14
                color: "#FFC107"
            }
            Label {
                objectName: "sharingLabel"
                Accessible.ignored: true  // the tile's description says it
                text: "Sharing · " + root.watchersText
                color: "#FFC107"
                font.pixelSize: 12
            }
        }
    }

    // 3. Watch button.
    Button {
        objectName: "watchButton"
        visible: root.isSharing && root.isUser && root.requestShare !== null
        anchors {
            top: parent.top
            right: parent.right
            margins: 8
        }
        text: "Watch"
        Material.background: "#FFC107"
        focusPolicy: Qt.TabFocus
        Accessible.name: "Watch " + root.name + "'s screen"
        onClicked: root.requestShare()
        FocusRing {
            control: parent
            radius: 6
        }
    }

    // 4. Screen buttons.
    Row {
        visible: root.isScreen
        anchors {
            top: parent.top
            right: parent.right
            margins: 8
        }
        spacing: 4
        RoundButton {
            id: fullscreenButton
            objectName: "fullscreenButton"
            visible: root.fullscreen !== null
            focusPolicy: Qt.TabFocus
            Accessible.name: "Show " + root.caption + " full window"
            Accessible.description: "Fullscreen"
            FocusRing {
                control: parent
            }
            background: Rectangle {
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.6)
            }
            contentItem: Icon {
                name: "fullscreen"
                color: "white"
            }
            ToolTip.visible: hovered
            ToolTip.text: "Fullscreen"
            onClicked: root.fullscreen()
        }
        RoundButton {
            objectName: "stopWatchingButton"
            visible: root.stopWatching !== null
            focusPolicy: Qt.TabFocus
            Accessible.name: "Stop watching " + root.caption
            Accessible.description: "Stop Watching"
            FocusRing {
                control: parent
            }
            background: Rectangle {
                radius: width / 2
                color: "red"
            }
            contentItem: Icon {
                name: "close"
                color: "white"
            }
            ToolTip.visible: hovered
            ToolTip.text: "Stop Watching"
            onClicked: root.stopWatching()
        }
    }

    // 5. Name. Its top is transparent, so rounding all corners rounds the lower ones alone.
    Rectangle {
        anchors {
            left: parent.left
            right: parent.right
            bottom: controls.visible ? controls.top : parent.bottom
        }
        height: 36
        radius: controls.visible ? 0 : root.radius
        gradient: Gradient {
            GradientStop {
                position: 0
                color: "transparent"
            }
            GradientStop {
                position: 1
                color: Qt.rgba(0, 0, 0, 0.7)
            }
        }
        Icon {
            id: verifiedMark
            objectName: "verifiedMark"
            visible: root.isUser && root.identity === "verified"
            name: "verified_user"
            size: 18
            color: "#4CAF50"
            anchors {
                left: parent.left
                leftMargin: 10
                verticalCenter: parent.verticalCenter
            }
            Accessible.ignored: false
            Accessible.role: Accessible.StaticText
            Accessible.name: root.name + " is verified"
        }
        Label {
            objectName: "nameLabel"
            anchors {
                left: verifiedMark.visible ? verifiedMark.right : parent.left
                right: parent.right
                leftMargin: verifiedMark.visible ? 6 : 12
                rightMargin: 12
                verticalCenter: parent.verticalCenter
            }
            elide: Text.ElideRight
            text: root.isScreen ? root.name + "'s Screen" : root.name
            textFormat: Text.PlainText  // a name is what someone typed, never markup
            color: "white"
            font.bold: true
        }
    }

    // 6. Mute and volume, on a strip whose lower corners follow the tile's.
    Rectangle {
        id: controls
        objectName: "controlStrip"
        visible: root.isUser
        anchors {
            left: parent.left
            right: parent.right
            bottom: parent.bottom
        }
        height: 40
        radius: root.radius
        color: Qt.rgba(0, 0, 0, 0.8)
        Rectangle {
            // squares the upper corners
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
            }
            height: parent.radius
            color: parent.color
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            // The icon alone, as before, but a button: Tab reaches it, Space presses it.
            AbstractButton {
                id: muteControl
                objectName: "muteControl"
                implicitWidth: 24
                implicitHeight: 24
                focusPolicy: Qt.TabFocus
                Accessible.role: Accessible.Button
                Accessible.name: (root.isAudioMuted ? "Unmute " : "Mute ") + root.name
                contentItem: Icon {
                    name: root.isAudioMuted ? "volume_off" : "volume_up"
                    color: root.isAudioMuted ? "red" : "white"
                }
                onClicked: if (root.changeMute)
                    root.changeMute(!root.isAudioMuted)
                FocusRing {
                    control: muteControl
                }
            }
            Slider {
                id: volumeSlider
                objectName: "volumeSlider"
                Layout.fillWidth: true
                Layout.fillHeight: true  // no higher than its strip
                focusPolicy: Qt.TabFocus
                Accessible.name: "Volume of " + root.name
                FocusRing {
                    control: volumeSlider
                    outset: -3  // within the strip: the tile cuts off what lies beyond
                    radius: 6
                }
                from: 0
                to: 1
                enabled: !root.isAudioMuted
                value: root.isAudioMuted ? 0 : root.volume
                onMoved: if (root.changeVolume)
                    root.changeVolume(value)
                // The slider's own value; the boost is its neighbour's.
                Accessible.description: root.isAudioMuted ? "muted" : Math.round(value * 100) + " %"
                // What the voice plays at: the slider's share times the boost.
                ToolTip.visible: hovered || pressed
                ToolTip.text: Math.round(value * root.boost * 100) + " %"
            }
            AbstractButton {
                id: boostButton
                objectName: "boostButton"
                implicitWidth: 44
                implicitHeight: 24
                focusPolicy: Qt.TabFocus
                Accessible.role: Accessible.ButtonMenu
                Accessible.name: "Boost of " + root.name
                Accessible.description: "times " + root.boostTimes
                ToolTip.visible: hovered
                ToolTip.text: "Boost " + root.boostFactor
                contentItem: Label {
                    objectName: "boostText"
                    Accessible.ignored: true  // the button's name and description say it
                    text: root.boostFactor
                    color: root.boost > 1 ? "#FFC107" : "white"
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                function openMenu() {
                    const above = mapToItem(root, 0, -boostMenu.implicitHeight);
                    root.openBoostMenu(above.x, above.y);
                }
                onClicked: openMenu()
                Keys.onMenuPressed: openMenu()
                FocusRing {
                    control: boostButton
                }
            }
        }
    }

    // Another identity than the one verified: said on the tile, without stopping the call.
    Rectangle {
        objectName: "identityWarning"
        visible: root.isUser && root.identity === "changed"
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            margins: 8
        }
        height: warningText.implicitHeight + 12
        radius: 6
        color: "#C62828"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: warningText.text
        Label {
            id: warningText
            anchors {
                fill: parent
                margins: 6
            }
            text: root.name + " is using a different identity than when you verified them"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "white"
            font.pixelSize: 12
            Accessible.ignored: true  // the warning's name says it
        }
    }

    // The person's boost, from a right-click anywhere on the tile or from its button.
    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: root.isUser
        onTapped: eventPoint => root.openBoostMenu(eventPoint.position.x, eventPoint.position.y)
    }
    Menu {
        id: boostMenu
        objectName: "boostMenu"
        title: "Boost"
        background: DropDownBackground {
            implicitWidth: 200
        }
        // First: the boost's choices stay where they were, just above the button.
        MenuItem {
            objectName: "verifyItem"
            text: "Verify…"
            enabled: root.verify !== null && root.verificationCode !== ""
            onTriggered: root.verify()
        }
        MenuSeparator {
        }
        Repeater {
            model: [1.0, 1.5, 2.0]
            MenuItem {
                required property real modelData
                objectName: "boost" + Math.round(modelData * 100)
                text: "Boost " + Math.round(modelData * 100) + " %"
                checkable: true
                checked: Math.abs(root.boost - modelData) < 0.01
                onTriggered: if (root.changeBoost)
                    root.changeBoost(modelData)
            }
        }
    }

    // 7. The speaking and screen border, over everything else.
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.color: root.isScreen ? "red" : root.level > 0.05 ? "green" : root.isSharing ? "#FFC107" : Qt.rgba(0.13, 0.59, 0.95, 0.3)
        border.width: root.isScreen ? 2 : root.level > 0.05 ? 4 : 2
    }
}
