import QtQuick
import kv.interface

// The updates card: the application and its version, a manual check, and automatic checks
// with the last check's time; or, without an update feed, a note that updates are off.
Item {
    id: panel
    objectName: "updatesPanel"
    implicitHeight: column.implicitHeight

    CardBackground { anchors.fill: parent }
    Column {
        id: column
        width: parent.width
        Item {
            width: parent.width
            implicitHeight: Math.max(names.implicitHeight, checkButton.height) + 22
            Column {
                id: names
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                KitText {
                    objectName: "updatesAppName"
                    text: "Kestrelvane for Mac"
                    color: Kit.primary
                    font.pointSize: Kit.body
                    font.weight: Font.Medium
                }
                KitText {
                    objectName: "updatesVersion"
                    text: Updater.versionText
                    color: Kit.tertiary
                    font.pointSize: Kit.footnote
                }
            }
            CapsuleButton {
                id: checkButton
                objectName: "updatesCheckButton"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                visible: Updater.hasController
                enabled: Updater.canCheck
                kind: "outlined"
                capsuleHeight: 28
                text: "Check for Updates"
                onClicked: Updater.checkForUpdates()
            }
        }
        Hairline { width: parent.width }
        SettingRow {
            objectName: "updatesAutomaticRow"
            visible: Updater.hasController
            width: parent.width
            title: "Check automatically"
            detail: Updater.lastCheckText
            titleObjectName: "updatesAutomaticTitle"
            detailObjectName: "updatesLastCheck"
            SmallSwitch {
                objectName: "updatesAutomaticSwitch"
                label: "Check automatically"
                checked: Updater.checksAutomatically
                onToggled: Updater.checksAutomatically = checked
            }
        }
        KitText {
            objectName: "updatesOffText"
            visible: !Updater.hasController
            width: parent.width
            leftPadding: 14
            rightPadding: 14
            topPadding: 10
            bottomPadding: 10
            text: "Updates are off in development builds."
            color: Kit.tertiary
            wrapMode: Text.Wrap
            font.pointSize: Kit.footnote
        }
    }
}
