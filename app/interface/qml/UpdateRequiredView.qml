import QtQuick
import QtQuick.Controls.Basic
import kv.interface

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
            tint: Kit.secondary
            size: 40
        }
        Item { width: 1; height: 16 }
        KitText {
            objectName: "updateRequiredTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Update required"
            color: Kit.primary
            font.pointSize: Kit.title1
            font.bold: true
        }
        Item { width: 1; height: 8 }
        KitText {
            objectName: "updateRequiredMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(380, parent.width)
            text: Root.updateMessage
            color: Kit.secondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pointSize: Kit.control
        }
        Item { width: 1; height: 20; visible: Updater.hasController }
        CapsuleButton {
            objectName: "updateRequiredCheckButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: Updater.hasController
            enabled: Updater.canCheck
            kind: "filled"
            capsuleHeight: 32
            text: "Check for Updates"
            onClicked: Updater.checkForUpdates()
        }
        Item { width: 1; height: 12 }
        PressableButton {
            objectName: "downloadLink"
            text: Updater.downloadLinkTitle
            Accessible.role: Accessible.Link
            padding: 0
            background: null
            anchors.horizontalCenter: parent.horizontalCenter
            contentItem: Text {
                text: Updater.downloadLinkTitle
                color: Kit.secondary
                font.pointSize: Kit.caption1
                font.underline: true
            }
            onClicked: Updater.openDownloadPage()
        }
    }
}
