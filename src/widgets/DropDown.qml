// A drop-down of the window: the style's, with a list that stays opaque whatever draws it.
import QtQuick
import QtQuick.Controls

ComboBox {
    popup.background: DropDownBackground {
    }
}
