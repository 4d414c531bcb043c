import QtQuick
import kv.interface

Row {
    id: info
    property string systemImage
    property string text
    property color color: Kit.secondary
    spacing: 10
    Item {
        width: 18
        height: symbol.height
        anchors.verticalCenter: parent.verticalCenter
        SymbolImage { id: symbol; anchors.centerIn: parent; name: info.systemImage; tint: info.color; size: 13 }
    }
    KitText {
        anchors.verticalCenter: parent.verticalCenter
        text: info.text
        color: info.color
        font.pointSize: Kit.control
    }
}
