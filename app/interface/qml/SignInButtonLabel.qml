import QtQuick
import kv.interface

// The content of a wide sign-in button: a logo in a 22-wide slot, the title, and an arrow at
// the trailing edge. Colours come from the caller.
Item {
    id: label
    property string title
    property Component logo
    property color color: Kit.primary
    implicitHeight: 50
    height: 50

    Item {
        id: slot
        x: 18
        width: 22
        height: parent.height
        Loader { anchors.centerIn: parent; sourceComponent: label.logo }
    }
    KitText {
        Accessible.ignored: true  // the control carries the name
        id: titleText
        anchors.left: slot.right
        anchors.leftMargin: 12
        anchors.right: arrow.left
        anchors.rightMargin: 12 + 8
        anchors.verticalCenter: parent.verticalCenter
        text: label.title
        color: label.color
        elide: Text.ElideRight
        font.family: Kit.brandFamily
        font.pointSize: Kit.body
        font.weight: Font.DemiBold
    }
    SymbolImage {
        id: arrow
        anchors.right: parent.right
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        name: "arrow.right"
        tint: label.color
        size: 12
        opacity: 0.45
    }
}
