import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls

// The "Network" section: this machine's network (checked each time the panel is shown and on
// "Check Again") and, while a viewer streams, the viewer's, with the diagnosis when both are
// known; the help sheet; the "Share Usage Stats" switch.
Column {
    id: panel
    objectName: "networkPanel"
    spacing: 0
    Component.onCompleted: network.appear()
    Component.onDestruction: network.disappear()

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
                visible: network.hasReport
                look: network.mine
                namePrefix: "networkMine"
            }
            Row {
                objectName: "networkCheckingRow"
                visible: !network.hasReport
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
                    color: kit.secondary
                    font.pointSize: kit.pt(13)
                }
            }
            Hairline { width: parent.width; visible: network.hasViewer }
            NetworkSummary {
                objectName: "networkViewerSummary"
                width: parent.width
                visible: network.hasViewer
                look: network.viewer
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
                    text: network.checkedText
                    color: kit.tertiary
                    font.pointSize: kit.pt(12)
                    Timer {
                        interval: 30000
                        repeat: true
                        running: true
                        onTriggered: network.tick()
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
                        SymbolImage { anchors.centerIn: parent; name: "questionmark.circle"; tint: kit.secondary; size: 14 }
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
                    enabled: !network.isChecking
                    text: network.checkButtonTitle
                    onClicked: network.checkAgain()
                }
            }
        }
    }

    ErrorLine {
        objectName: "networkDiagnosis"
        visible: network.diagnosis !== ""
        width: parent.width - 4
        x: 2
        topPadding: 10
        text: network.diagnosis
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
                color: kit.primary
                font.pointSize: kit.pt(15)
                font.weight: Font.Medium
            }
            KitText {
                objectName: "usageStatsFootnote"
                width: parent.width
                text: "Sends which display mode each connection used, how long it ran and how it connected, and crash reports, so we can make Kestrelvane better. Never your screen, typing, name or email."
                color: kit.tertiary
                wrapMode: Text.Wrap
                font.pointSize: kit.pt(12.5)
            }
        }
        SmallSwitch {
            id: usageSwitch
            objectName: "usageStatsSwitch"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            label: "Share Usage Stats"
            checked: network.sharesUsageStats
            onToggled: network.sharesUsageStats = checked
        }
    }

    DirectConnectionsHelpSheet {
        id: helpSheet
        parent: Overlay.overlay
    }
}
