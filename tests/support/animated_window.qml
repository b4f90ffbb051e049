// A square that keeps moving, so that a screen cast, which sends frames only as the screen
// changes, keeps sending them, and a watcher sees where the square is.
import QtQuick
import QtQuick.Window

Window {
    visible: true
    color: "black"

    Rectangle {
        width: 160
        height: 160
        y: 320
        color: "white"

        NumberAnimation on x  {
            from: 0
            to: 1120
            duration: 3000
            loops: Animation.Infinite
        }
    }
}
