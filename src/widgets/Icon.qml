// A Material icon by its ligature name. Never read out: its text is the ligature's name
// ("mic_off"), and the control it stands in names itself.
import QtQuick

Text {
    property string name
    property int size: 24
    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
