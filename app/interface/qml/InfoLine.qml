import QtQuick
import kv.interface

// A symbol and a line of text beside it. A line that holds the user's e-mail address (`address`)
// keeps to the width it is given, its domain whole.
Item {
    id: info
    property string systemImage
    property string text
    property string address
    property color color: Kit.secondary
    implicitWidth: line.x + line.implicitWidth
    implicitHeight: Math.max(symbolBox.height, line.implicitHeight)
    Item {
        id: symbolBox
        width: 18
        height: symbol.height
        anchors.verticalCenter: parent.verticalCenter
        SymbolImage { id: symbol; anchors.centerIn: parent; name: info.systemImage; tint: info.color; size: 13 }
    }
    AddressText {
        id: line
        x: symbolBox.width + 10
        width: info.width - x
        anchors.verticalCenter: parent.verticalCenter
        text: info.text
        address: info.address
        color: info.color
        font.pointSize: Kit.control
    }
}
