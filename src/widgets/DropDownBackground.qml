// The opaque card behind a drop-down list or a menu. The style's own is drawn through a
// shadow effect that Qt Quick's software renderer cannot draw, which left the list
// see-through there; without a GPU it is a plain card with a thin edge instead.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

Rectangle {
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    implicitWidth: 200
    implicitHeight: 48
    radius: 3
    color: Material.dialogColor
    border.width: software ? 1 : 0
    border.color: "#BDBDBD"
    layer.enabled: !software
    layer.effect: ElevationEffect {
        elevation: 8
    }
}
