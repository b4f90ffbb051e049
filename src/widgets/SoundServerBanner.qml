// One line under the app bar while no sound server answers: the call goes on, but nobody
// is heard here and nobody hears this side, which silence alone would not tell.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: root
    property bool soundServer: true

    visible: !soundServer
    implicitHeight: visible ? 40 : 0
    color: "#FFEBEE"

    Label {
        objectName: "soundServerText"
        anchors {
            fill: parent
            leftMargin: 12
            rightMargin: 12
        }
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        text: "No sound server: you hear nobody, and nobody hears you."
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
