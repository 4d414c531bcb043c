import QtQuick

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
                color: kit.primary
                elide: Text.ElideRight
                font.pointSize: kit.pt(15)
                font.weight: Font.Medium
            }
            KitText {
                objectName: row.name + "Detail"
                width: parent.width
                text: row.look.detail
                color: kit.tertiary
                elide: Text.ElideRight
                font.pointSize: kit.pt(12.5)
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
                color: kit.secondary
                font.pointSize: kit.pt(13)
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
            look: signedInModel.captureRow
            onAllow: permissions.requestScreenCapture()
        }
        Hairline { width: parent.width }
        PermissionRow {
            name: "accessibility"
            look: signedInModel.inputRow
            onAllow: permissions.requestAccessibility()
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
                text: signedInModel.reopenHint
                color: kit.tertiary
                wrapMode: Text.Wrap
                font.pointSize: kit.pt(12.5)
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                CapsuleButton {
                    objectName: "reopenButton"
                    visible: signedInModel.showsReopen
                    kind: "filled"
                    capsuleHeight: 28
                    text: "Reopen Kestrelvane"
                    onClicked: permissions.relaunch()
                }
                CapsuleButton {
                    objectName: "checkAgainButton"
                    kind: "outlined"
                    capsuleHeight: 28
                    text: "Check again"
                    onClicked: signedInModel.checkPermissionsAgain()
                }
            }
        }
    }
}
