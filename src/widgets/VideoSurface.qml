// A renderer's video. Where the scene graph draws with a GPU, Qt Multimedia's VideoOutput
// converts and scales there; the software scene graph (no GPU) cannot draw VideoOutput
// and gets our own item instead.
import QtQuick
import QtMultimedia
import Talvoro

Item {
    id: root
    property QtObject renderer: null
    property bool crop: false  // filled and cut (a face), or shown whole (a screen)

    Loader {
        anchors.fill: parent
        sourceComponent: GraphicsInfo.api === GraphicsInfo.Software ? software : hardware
    }

    Component {
        id: software
        VideoView {
            renderer: root.renderer
            crop: root.crop
            smooth: root.smooth
        }
    }

    Component {
        id: hardware
        VideoOutput {
            id: video
            fillMode: root.crop ? VideoOutput.PreserveAspectCrop : VideoOutput.PreserveAspectFit
            smooth: root.smooth
            property QtObject shownRenderer: null
            function showRenderer() {
                if (shownRenderer)
                    shownRenderer.removeVideoSink(video.videoSink);
                shownRenderer = root.renderer;
                if (shownRenderer)
                    shownRenderer.addVideoSink(video.videoSink);
            }
            Connections {
                target: root
                function onRendererChanged() {
                    video.showRenderer();
                }
            }
            Component.onCompleted: showRenderer()
            Component.onDestruction: if (shownRenderer)
                shownRenderer.removeVideoSink(video.videoSink)
        }
    }
}
