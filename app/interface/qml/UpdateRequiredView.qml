import QtQuick
import QtQuick.Controls.Basic

// Shown instead of the usual screen while the service refuses this build.
Item {
    id: view
    objectName: "updateRequiredScreen"
    implicitHeight: column.implicitHeight + 80

    Column {
        id: column
        y: 80
        width: parent.width
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "arrow.down.circle"
            tint: kit.secondary
            size: 40
        }
        Item { width: 1; height: 16 }
        KitText {
            objectName: "updateRequiredTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Update required"
            color: kit.primary
            font.pointSize: kit.pt(22)
            font.bold: true
        }
        Item { width: 1; height: 8 }
        KitText {
            objectName: "updateRequiredMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(380, parent.width)
            text: root.updateMessage
            color: kit.secondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pointSize: kit.pt(13)
        }
        Item { width: 1; height: 20; visible: updater.hasController }
        CapsuleButton {
            objectName: "updateRequiredCheckButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: updater.hasController
            enabled: updater.canCheck
            kind: "filled"
            capsuleHeight: 32
            text: "Check for Updates"
            onClicked: updater.checkForUpdates()
        }
        Item { width: 1; height: 12 }
        PressableButton {
            objectName: "downloadLink"
            text: updater.downloadLinkTitle
            Accessible.role: Accessible.Link
            padding: 0
            background: null
            anchors.horizontalCenter: parent.horizontalCenter
            contentItem: Text {
                text: updater.downloadLinkTitle
                color: kit.secondary
                font.pointSize: kit.pt(12)
                font.underline: true
            }
            onClicked: updater.openDownloadPage()
        }
    }
}
