pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import kv.interface

// The menu-bar panel: the header with the status, the card of a running stream or of a held
// display, and the actions. Every text and colour comes from the panel model.
Window {
    id: panelWindow
    objectName: "menuBarPanel"
    title: "Kestrelvane"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 280
    height: stack.implicitHeight + 24
    color: Kit.canvas

    // Steps aside like a menu when another window takes the focus.
    property bool wasActive: false
    onActiveChanged: {
        if (active) wasActive = true
        else if (wasActive) { wasActive = false; panelWindow.hide() }
    }

    // Escape puts the panel away as a click elsewhere does.
    Shortcut {
        sequence: "Escape"
        onActivated: panelWindow.hide()
    }

    Column {
        id: stack
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 12

        Row {
            objectName: "panelHeader"
            spacing: 10
            Rectangle {
                width: 30
                height: 30
                radius: 8
                color: Kit.tile
                anchors.verticalCenter: parent.verticalCenter
                SymbolImage {
                    anchors.centerIn: parent
                    name: "viewfinder"
                    tint: Kit.secondary
                    size: 15
                }
            }
            Column {
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                KitText {
                    objectName: "panelTitle"
                    text: "Kestrelvane"
                    color: Kit.primary
                    font.pointSize: Kit.control
                    font.weight: Font.DemiBold
                }
                Row {
                    spacing: 5
                    StatusDot {
                        objectName: "panelStatusDot"
                        color: Panel.dotColor
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    KitText {
                        objectName: "panelStatusText"
                        text: Panel.statusText
                        color: Kit.secondary
                        font.pointSize: Kit.caption3
                        width: Math.min(implicitWidth, stack.width - 40 - 11)
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        Rectangle {
            objectName: Panel.card === "held" ? "panelHeldCard" : "panelStreamingCard"
            visible: Panel.card !== "none"
            width: stack.width
            height: cardRows.implicitHeight + 20
            radius: 10
            color: Kit.card
            border.color: Kit.line
            border.width: 0.75
            clip: true

            // The countdown is redrawn once a second while the held card shows.
            Timer {
                interval: 1000
                repeat: true
                running: panelWindow.visible && Panel.card === "held"
                onTriggered: Panel.tick()
            }

            Column {
                id: cardRows
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 6
                Repeater {
                    // By count: the values change every second while streaming, and a list as the
                    // model would build every row (its symbol read anew) at each change; only
                    // their words follow.
                    model: Panel.rows.length
                    delegate: Item {
                        id: statRow
                        required property int index
                        readonly property var modelData: Panel.rows[statRow.index] ?? ({})
                        objectName: "panelRow_" + statRow.modelData.label
                        width: cardRows.width
                        height: Math.max(rowLabel.implicitHeight, rowValue.implicitHeight)
                        SymbolImage {
                            x: (16 - width) / 2
                            anchors.verticalCenter: parent.verticalCenter
                            name: statRow.modelData.symbol
                            tint: Kit.secondary
                            size: 11
                        }
                        KitText {
                            id: rowLabel
                            objectName: "panelRowLabel"
                            x: 24
                            anchors.verticalCenter: parent.verticalCenter
                            text: statRow.modelData.label
                            color: Kit.secondary
                            font.pointSize: Kit.caption1
                        }
                        KitText {
                            id: rowValue
                            objectName: "panelRowValue"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, parent.width - rowLabel.x - rowLabel.implicitWidth - 8)
                            horizontalAlignment: Text.AlignRight
                            text: statRow.modelData.value
                            color: Kit.primary
                            font.pointSize: Kit.caption1
                            font.weight: Font.Medium
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }

        Column {
            objectName: "panelActions"
            width: stack.width
            spacing: 2
            Repeater {
                model: Panel.actions
                delegate: PressableButton {
                    id: panelAction
                    required property var modelData
                    objectName: "panelAction_" + panelAction.modelData.name
                    property string title: panelAction.modelData.title
                    text: panelAction.modelData.title
                    springs: false
                    scale: 1
                    focusRadius: 4
                    onClicked: Panel.trigger(panelAction.modelData.name)
                    width: stack.width
                    height: actionText.implicitHeight + 12
                    enabled: panelAction.modelData.enabled
                    opacity: enabled ? 1 : 0.4
                    Row {
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 7
                        SymbolImage {
                            anchors.verticalCenter: parent.verticalCenter
                            name: panelAction.modelData.symbol
                            tint: Kit.primary
                            size: 12.5
                        }
                        KitText {
                            id: actionText
                            objectName: "panelActionTitle"
                            Accessible.ignored: true  // the action carries the name
                            text: panelAction.modelData.title
                            color: Kit.primary
                            font.pointSize: Kit.footnote
                        }
                    }
                }
            }
        }
    }
}
