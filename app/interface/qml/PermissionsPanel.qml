import QtQuick
import kv.interface

// The two permissions the host needs, each with its state or a button that asks for it; then
// reopening (a new Screen Recording grant needs a new process) and checking again.
Item {
    objectName: "permissionsPanel"
    implicitHeight: column.implicitHeight

    component PermissionRow: Item {
        id: row
        property var look
        property string name
        signal allow()
        width: parent.width
        implicitHeight: Math.max(texts.implicitHeight, 28) + 22
        Item {
            id: symbol
            x: 14
            width: 22
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            SymbolImage {
                objectName: row.name + "Symbol"
                anchors.centerIn: parent
                name: row.look.symbol
                tint: row.look.symbolColor
                size: 15
            }
        }
        Column {
            id: texts
            anchors.left: symbol.right
            anchors.leftMargin: 12
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            KitText {
                objectName: row.name + "Title"
                width: parent.width
                text: row.look.title
                color: Kit.primary
                elide: Text.ElideRight
                font.pointSize: Kit.body
                font.weight: Font.Medium
            }
            KitText {
                objectName: row.name + "Detail"
                width: parent.width
                text: row.look.detail
                color: Kit.tertiary
                elide: Text.ElideRight
                font.pointSize: Kit.footnote
            }
        }
        Item {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: row.look.showsAllow ? allowButton.width : allowedText.implicitWidth
            height: 28
            KitText {
                id: allowedText
                objectName: row.name + "Allowed"
                visible: !row.look.showsAllow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Allowed"
                color: Kit.secondary
                font.pointSize: Kit.control
            }
            CapsuleButton {
                id: allowButton
                objectName: row.name + "AllowButton"
                visible: row.look.showsAllow
                anchors.right: parent.right
                kind: "filled"
                capsuleHeight: 28
                text: "Allow"
                onClicked: row.allow()
            }
        }
    }

    CardBackground { anchors.fill: parent; cornerRadius: 14 }
    Column {
        id: column
        width: parent.width
        PermissionRow {
            name: "screenRecording"
            look: SignedIn.captureRow
            onAllow: Permissions.requestScreenCapture()
        }
        Hairline { width: parent.width }
        PermissionRow {
            name: "accessibility"
            look: SignedIn.inputRow
            onAllow: Permissions.requestAccessibility()
        }
        Hairline { width: parent.width }
        Item {
            width: parent.width
            implicitHeight: Math.max(hint.implicitHeight, 28) + 20
            KitText {
                id: hint
                objectName: "reopenHint"
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: buttons.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: SignedIn.reopenHint
                color: Kit.tertiary
                wrapMode: Text.Wrap
                font.pointSize: Kit.footnote
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                CapsuleButton {
                    objectName: "reopenButton"
                    visible: SignedIn.showsReopen
                    kind: "filled"
                    capsuleHeight: 28
                    text: "Reopen Kestrelvane"
                    onClicked: Permissions.relaunch()
                }
                CapsuleButton {
                    objectName: "checkAgainButton"
                    kind: "outlined"
                    capsuleHeight: 28
                    text: "Check again"
                    onClicked: SignedIn.checkPermissionsAgain()
                }
            }
        }
    }
}
