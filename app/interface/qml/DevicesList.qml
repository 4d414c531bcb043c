pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The account's iPhones and iPads: one row per device with its status, or the three steps to
// add one.
Item {
    id: list
    objectName: "devicesList"
    implicitHeight: column.implicitHeight

    CardBackground { anchors.fill: parent; cornerRadius: 14 }
    Column {
        id: column
        width: parent.width
        Repeater {
            model: SignedIn.devices
            Column {
                id: device
                required property var modelData
                required property int index
                width: column.width
                Item {
                    objectName: "deviceRow"
                    width: parent.width
                    height: 36 + 22
                    Rectangle {
                        id: tile
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36
                        height: 36
                        radius: 9
                        color: Kit.tile
                        SymbolImage { anchors.centerIn: parent; name: "iphone"; tint: Kit.secondary; size: 17 }
                    }
                    Column {
                        anchors.left: tile.right
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        KitText {
                            objectName: "deviceName"
                            width: parent.width
                            text: device.modelData.name
                            color: Kit.primary
                            elide: Text.ElideRight
                            font.pointSize: Kit.body
                            font.weight: Font.Medium
                        }
                        Row {
                            spacing: 6
                            StatusDot {
                                objectName: "deviceStatusDot"
                                anchors.verticalCenter: parent.verticalCenter
                                color: device.modelData.dotColor
                            }
                            KitText {
                                objectName: "deviceStatus"
                                text: device.modelData.statusText
                                color: Kit.secondary
                                font.pointSize: Kit.footnote
                            }
                        }
                    }
                }
                Hairline {
                    objectName: "deviceHairline"
                    width: parent.width
                    visible: device.index < SignedIn.devices.length - 1
                }
            }
        }
        Column {
            id: empty
            objectName: "emptyDevices"
            visible: SignedIn.devices.length === 0
            width: parent.width
            padding: 14
            spacing: 12
            Row {
                spacing: 8
                StatusDot { anchors.verticalCenter: parent.verticalCenter; color: Kit.tertiary }
                KitText {
                    objectName: "emptyDevicesTitle"
                    text: "No iPhone or iPad yet"
                    color: Kit.primary
                    font.pointSize: Kit.body
                    font.weight: Font.Medium
                }
            }
            Column {
                id: steps
                width: empty.width - empty.leftPadding - empty.rightPadding
                spacing: 8
                Repeater {
                    model: SignedIn.emptySteps
                    Row {
                        id: emptyStep
                        required property var modelData
                        required property int index
                        width: steps.width
                        spacing: 10
                        Rectangle {
                            width: 18
                            height: 18
                            radius: 9
                            color: "transparent"
                            border.width: 1
                            border.color: Kit.line
                            KitText {
                                anchors.centerIn: parent
                                text: String(emptyStep.index + 1)
                                color: Kit.secondary
                                font.pointSize: Kit.caption3
                                font.weight: Font.DemiBold
                            }
                        }
                        // The second step names the user's address, which may be long.
                        AddressText {
                            objectName: "emptyDevicesStep" + (emptyStep.index + 1)
                            anchors.verticalCenter: parent.verticalCenter
                            width: emptyStep.width - 18 - emptyStep.spacing
                            text: emptyStep.modelData
                            address: Account.email
                            color: Kit.secondary
                            font.pointSize: Kit.subheadline
                        }
                    }
                }
            }
        }
    }
}
