import QtQuick
import kv.interface

// A settings row: title over a one-line explanation, and a control at the trailing edge that
// keeps its ideal size.
Item {
    id: row
    property string title
    property string detail
    property alias titleObjectName: titleText.objectName
    property alias detailObjectName: detailText.objectName
    default property alias control: controlSlot.data
    implicitHeight: Math.max(texts.implicitHeight, controlSlot.childrenRect.height) + 22

    Column {
        id: texts
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.right: controlSlot.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        KitText {
            id: titleText
            width: parent.width
            text: row.title
            color: Kit.primary
            wrapMode: Text.Wrap
            font.pointSize: Kit.body
            font.weight: Font.Medium
        }
        KitText {
            id: detailText
            width: parent.width
            text: row.detail
            color: Kit.tertiary
            wrapMode: Text.Wrap
            font.pointSize: Kit.footnote
        }
    }
    Item {
        id: controlSlot
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
