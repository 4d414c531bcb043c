import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import kv.interface

// The "Network" section: this machine's network (checked each time the panel is shown and on
// "Check Again") and, while a viewer streams, the viewer's, with the diagnosis when both are
// known; the help sheet; the "Share Usage Stats" switch.
Column {
    id: panel
    objectName: "networkPanel"
    spacing: 0
    Component.onCompleted: Network.appear()
    Component.onDestruction: Network.disappear()

    Item {
        objectName: "networkStatusCard"
        width: parent.width
        height: status.implicitHeight
        CardBackground { anchors.fill: parent }
        Column {
            id: status
            width: parent.width

            NetworkSummary {
                objectName: "networkMineSummary"
                width: parent.width
                visible: Network.hasReport
                look: Network.mine
                namePrefix: "networkMine"
            }
            Row {
                objectName: "networkCheckingRow"
                visible: !Network.hasReport
                padding: 16
                spacing: 10
                BusyIndicator {
                    Accessible.ignored: true  // the text beside it says what is under way
                    anchors.verticalCenter: parent.verticalCenter
                    running: parent.visible
                    width: 16
                    height: 16
                }
                KitText {
                    objectName: "networkCheckingText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Checking this Mac's network\u2026"
                    color: Kit.secondary
                    font.pointSize: Kit.control
                }
            }
            Hairline { width: parent.width; visible: Network.hasViewer }
            NetworkSummary {
                objectName: "networkViewerSummary"
                width: parent.width
                visible: Network.hasViewer
                look: Network.viewer
                namePrefix: "networkViewer"
            }
            Hairline { width: parent.width }
            Item {
                width: parent.width
                height: Math.max(checkedLine.implicitHeight, checkButton.height) + 18
                KitText {
                    id: checkedLine
                    objectName: "networkCheckedText"
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Network.checkedText
                    color: Kit.tertiary
                    font.pointSize: Kit.caption1
                    Timer {
                        interval: 30000
                        repeat: true
                        running: true
                        onTriggered: Network.tick()
                    }
                }
                PressableButton {
                    id: helpButton
                    focusRadius: 13
                    objectName: "networkHelpButton"
                    anchors.right: checkButton.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 26
                    height: 26
                    background: null
                    Accessible.name: "Where direct connections don't work"
                    ToolTip.text: "Where direct connections don't work"
                    ToolTip.visible: hovered
                    contentItem: Item {
                        SymbolImage { anchors.centerIn: parent; name: "questionmark.circle"; tint: Kit.secondary; size: 14 }
                    }
                    onClicked: helpSheet.open()
                }
                CapsuleButton {
                    id: checkButton
                    objectName: "networkCheckButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    kind: "outlined"
                    capsuleHeight: 26
                    enabled: !Network.isChecking
                    text: Network.checkButtonTitle
                    onClicked: Network.checkAgain()
                }
            }
        }
    }

    ErrorLine {
        objectName: "networkDiagnosis"
        visible: Network.diagnosis !== ""
        width: parent.width - 4
        x: 2
        topPadding: 10
        text: Network.diagnosis
    }

    Item { width: 1; height: 10 }
    Item {
        objectName: "usageStatsCard"
        width: parent.width
        height: usage.implicitHeight + 24
        CardBackground { anchors.fill: parent }
        Column {
            id: usage
            x: 16
            y: 12
            width: parent.width - 32 - usageSwitch.width - 12
            spacing: 2
            KitText {
                objectName: "usageStatsTitle"
                text: "Share Usage Stats"
                color: Kit.primary
                font.pointSize: Kit.body
                font.weight: Font.Medium
            }
            KitText {
                objectName: "usageStatsFootnote"
                width: parent.width
                text: "Sends which display mode each connection used, how long it ran and how it connected, and crash reports, so we can make Kestrelvane better. Never your screen, typing, name or email."
                color: Kit.tertiary
                wrapMode: Text.Wrap
                font.pointSize: Kit.footnote
            }
        }
        SmallSwitch {
            id: usageSwitch
            objectName: "usageStatsSwitch"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            label: "Share Usage Stats"
            checked: Network.sharesUsageStats
            onToggled: Network.sharesUsageStats = checked
        }
    }

    DirectConnectionsHelpSheet {
        id: helpSheet
        parent: Overlay.overlay
        // Closed, the sheet gives the focus back to "?", marked when the keyboard closed it.
        opener: helpButton
    }
}
