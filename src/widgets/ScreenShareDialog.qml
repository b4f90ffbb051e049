// Picks what to share and at which quality. `chosen` brings the source id, the capture
// settings and the most the screen may send each watcher, in kbit/s.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: root
    property var sources: []
    signal chosen(string sourceId, int width, int height, int frameRate, int bitrate)

    title: "Share Screen Settings"
    modal: true
    focus: true
    // The keyboard goes to the first choice as the dialog opens: Tab then goes on through
    // the others to the buttons.
    onOpened: sourceBox.forceActiveFocus(Qt.TabFocusReason)
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 32 : 420)
    // In a low window the choices scroll; the buttons stay in sight.
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)

    property int selectedSource: -1
    property int width_: 1920
    property int height_: 1080
    property int frameRate: 30
    property int bitrate: 2000

    readonly property var resolutions: [["720p (HD)", "1280 x 720"], ["1080p (FHD)", "1920 x 1080"], ["1440p (2K)", "2560 x 1440"], ["2160p (4K)", "3840 x 2160"]]
    readonly property var frameRates: [["15 FPS (Low Motion)", 15], ["30 FPS (Standard)", 30], ["60 FPS (Smooth)", 60]]
    readonly property var bitrates: [["0.5 Mbps (Saver)", 500], ["1.0 Mbps (Low)", 1000], ["2.0 Mbps (Standard)", 2000], ["4.0 Mbps (High)", 4000], ["8.0 Mbps (Ultra)", 8000]]

    // Every opening starts from the same values.
    onAboutToShow: {
        selectedSource = sources.length > 0 ? 0 : -1;
        width_ = 1920;
        height_ = 1080;
        frameRate = 30;
        bitrate = 2000;
    }

    // The sources are listed while the dialog opens; the first one to arrive is the default.
    onSourcesChanged: {
        if (selectedSource < 0 && sources.length > 0)
            selectedSource = 0;
    }

    function indexOf(entries, value) {
        for (var i = 0; i < entries.length; ++i)
            if (entries[i][1] === value)
                return i;
        return -1;
    }

    contentItem: ScrollView {
        objectName: "choices"
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff  // the choices take the width
        ScrollBar.vertical.Accessible.name: "Scroll the choices"
        clip: true
        ColumnLayout {
            width: root.availableWidth
            spacing: 8
            Label {
                text: "Source:"
                font.bold: true
            }
            DropDown {
                id: sourceBox
                objectName: "sourceBox"
                Accessible.name: "Source"
                Layout.fillWidth: true
                model: root.sources.map(s => s.name)
                currentIndex: root.selectedSource
                onActivated: index => root.selectedSource = index
                delegate: ItemDelegate {
                    width: parent ? parent.width : 0
                    text: modelData
                    contentItem: Label {
                        text: modelData
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                }
            }
            Label {
                text: "Resolution:"
                font.bold: true
            }
            DropDown {
                objectName: "resolutionBox"
                Accessible.name: "Resolution"
                Layout.fillWidth: true
                model: root.resolutions.map(r => r[0])
                currentIndex: root.indexOf(root.resolutions, root.width_ + " x " + root.height_)
                onActivated: index => {
                    const parts = root.resolutions[index][1].split(" x ");
                    root.width_ = parseInt(parts[0]);
                    root.height_ = parseInt(parts[1]);
                }
            }
            Label {
                text: "Frame Rate (FPS):"
                font.bold: true
            }
            DropDown {
                objectName: "frameRateBox"
                Accessible.name: "Frame rate"
                Layout.fillWidth: true
                model: root.frameRates.map(r => r[0])
                currentIndex: root.indexOf(root.frameRates, root.frameRate)
                onActivated: index => root.frameRate = root.frameRates[index][1]
            }
            Label {
                text: "Max Bitrate:"
                font.bold: true
            }
            DropDown {
                objectName: "bitrateBox"
                Accessible.name: "Maximum bitrate"
                Layout.fillWidth: true
                model: root.bitrates.map(r => r[0])
                currentIndex: root.indexOf(root.bitrates, root.bitrate)
                onActivated: index => root.bitrate = root.bitrates[index][1]
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            flat: true
            onClicked: root.close()
        }
        Button {
            objectName: "startButton"
            text: "Start Sharing"
            highlighted: true
            onClicked: {
                if (root.selectedSource < 0)
                    return;
                root.close();
                root.chosen(root.sources[root.selectedSource].id, root.width_, root.height_, root.frameRate, root.bitrate);
            }
        }
    }
}
