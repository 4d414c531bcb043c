pragma ComponentBehavior: Bound
import QtQuick
import kv.interface

// The viewers the account trusts to connect with one tap, each with its approval date and a
// button that forgets it.
Item {
    objectName: "approvedViewersPanel"
    implicitHeight: column.implicitHeight

    CardBackground { anchors.fill: parent; cornerRadius: 14 }
    Column {
        id: column
        width: parent.width
        Repeater {
            model: SignedIn.approvedViewers
            Column {
                id: viewer
                required property var modelData
                width: column.width
                Item {
                    objectName: "approvedViewerRow"
                    width: parent.width
                    implicitHeight: Math.max(texts.implicitHeight, forget.height) + 22
                    Column {
                        id: texts
                        anchors.left: parent.left
                        anchors.leftMargin: 14
                        anchors.right: forget.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        KitText {
                            objectName: "approvedViewerName"
                            width: parent.width
                            text: viewer.modelData.name
                            color: Kit.primary
                            elide: Text.ElideRight
                            font.pointSize: Kit.body
                            font.weight: Font.Medium
                        }
                        KitText {
                            objectName: "approvedViewerDate"
                            text: viewer.modelData.approvedText
                            color: Kit.tertiary
                            font.pointSize: Kit.footnote
                        }
                    }
                    CapsuleButton {
                        id: forget
                        objectName: "forgetButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        kind: "outlined"
                        capsuleHeight: 28
                        text: "Forget"
                        onClicked: SignedIn.forget(viewer.modelData.index)
                    }
                }
                Hairline { width: parent.width; visible: viewer.modelData.hairline }
            }
        }
    }
}
