// The root: title, light Material theme from the blue seed, the home screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Talvoro

ApplicationWindow {
    id: root
    visible: true
    width: 1100
    height: 720
    title: home.windowTitle
    Material.theme: Material.Light
    Material.primary: "#2196F3"
    Material.accent: "#2196F3"
    Material.background: "#FDFBFF"

    StackView {
        id: pageStack
        anchors.fill: parent
        initialItem: HomeScreen {
            id: home
            pageStack: pageStack
            window: root
        }
    }
}
