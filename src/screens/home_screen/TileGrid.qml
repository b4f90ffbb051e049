// The room's tiles in a grid that scrolls vertically and shows it does: a scroll bar
// whenever some tile lies below the edge. A screen tile that appears is brought into sight,
// or "Watch" would seem to do nothing when it lands below the edge.
import QtQuick
import QtQuick.Controls
import Talvoro
import "roomGrid.js" as RoomGrid

Item {
    id: root
    property alias model: view.model
    property alias delegate: view.delegate
    // Whether a row of the model is a screen tile.
    property var isScreenRow: row => false
    readonly property real tileWidth: RoomGrid.tileWidth(width)
    readonly property real tileHeight: RoomGrid.tileHeight(width)
    // Some tile lies below the edge (the spacing after the last row is no tile).
    readonly property bool overflows: view.contentHeight - RoomGrid.spacing > height + 0.01
    readonly property alias view: view

    GridView {
        id: view
        anchors.fill: parent
        anchors.rightMargin: -RoomGrid.spacing  // the last column's spacing lies outside
        cellWidth: root.tileWidth + RoomGrid.spacing
        cellHeight: root.tileHeight + RoomGrid.spacing
        ScrollBar.vertical: scrollBar
        // Tab and a screen reader go through the delegates in the order of their items,
        // which is the order they were made in: a screen tile made last would come after
        // the tiles that follow it on the screen. They are put in the grid's order.
        property bool restacking: false
        function restack() {
            restacking = true;
            let previous = itemAtIndex(0);
            for (let row = 1; row < count; ++row) {
                const item = itemAtIndex(row);
                ItemOrder.placeAfter(item, previous);
                previous = item;
            }
            restacking = false;
        }
        Connections {
            target: view.contentItem
            function onChildrenChanged() {
                if (!view.restacking)
                    Qt.callLater(view.restack);  // a delegate made, or one gone
            }
        }
        Connections {
            target: view.model
            ignoreUnknownSignals: true
            function onRowsMoved() {
                Qt.callLater(view.restack);
            }
            function onRowsInserted(parent, first, last) {
                for (let row = first; row <= last; ++row) {
                    if (root.isScreenRow(row)) {
                        // Once the view has taken the new row in.
                        Qt.callLater(() => {
                                view.forceLayout();
                                view.positionViewAtIndex(row, GridView.Contain);
                            });
                        return;
                    }
                }
            }
        }
    }
    // Inside the room, over the last column's right edge.
    ScrollBar {
        id: scrollBar
        objectName: "roomScrollBar"
        anchors {
            top: parent.top
            right: parent.right
            bottom: parent.bottom
        }
        orientation: Qt.Vertical
        policy: root.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        visible: root.overflows
        Accessible.name: "Scroll the room"
        // Seen over the dark tiles as over the light page: the style's thin translucent
        // bar vanishes on the tiles.
        contentItem: Rectangle {
            implicitWidth: 8
            radius: 4
            color: scrollBar.pressed ? "#616161" : "#9E9E9E"
            border.width: 1
            border.color: "white"
        }
    }
}
