import QtQuick
import QtQuick.Controls.Basic
import kv.machine

// What a covering window of the in-use overlay shows: who uses the machine, the live figures,
// how to take it back, and while the viewer is away, the hold's countdown and a way to end it.
Rectangle {
    id: root
    required property string viewerName   // the name given when the window was made
    required property InUseStatus status   // shared by all windows
    required property bool hasIcon         // the application has an icon to show

    readonly property string displayName: status.viewer !== "" ? status.viewer : viewerName
    property bool isShown: false

    color: "black"

    Timer {
        interval: 250
        running: true
        onTriggered: root.isShown = true
    }

    Column {
        id: content
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 640)
        spacing: 18
        opacity: root.isShown ? 1 : 0
        scale: root.isShown ? 1 : 0.96
        Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutQuad } }
        Behavior on scale { NumberAnimation { duration: 600; easing.type: Easing.OutQuad } }

        Image {
            id: icon
            anchors.horizontalCenter: parent.horizontalCenter
            source: root.hasIcon ? "image://kv_app_icon/icon" : ""
            sourceSize.width: 192
            sourceSize.height: 192
            width: 96
            height: status === Image.Ready ? 96 : 0
            visible: status === Image.Ready
            smooth: true
            mipmap: true
            fillMode: Image.Stretch
        }

        Item {
            width: parent.width
            height: Math.max(locked.opacity > 0 ? locked.implicitHeight : 0, away.opacity > 0 ? away.implicitHeight : 0)

            // While the viewer uses the machine.
            Column {
                id: locked
                objectName: "lockedContent"
                width: parent.width
                spacing: 18
                opacity: root.status.held ? 0 : 1
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }

                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: InUseTexts.lockedTitle
                    color: "white"
                    font.pixelSize: 30
                    font.bold: true
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "lockedBody"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: InUseTexts.lockedBodyBefore + root.viewerName
                          + (root.status.inputBlocked ? InUseTexts.lockedBodyAfter : InUseTexts.lockedBodyAfterInputOn)
                    color: Qt.rgba(1, 1, 1, 0.72)
                    font.pixelSize: 15
                    wrapMode: Text.WordWrap
                }
                EscapeHoldHint {
                    objectName: "escapeHoldHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    status: root.status
                    // The way out exists only while local input is blocked.
                    visible: root.status.inputBlocked
                }

                // The status card.
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: card.implicitWidth + 44
                    height: card.implicitHeight + 28
                    radius: 14
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.color: Qt.rgba(1, 1, 1, 0.08)
                    border.width: 0.75

                    Column {
                        id: card
                        anchors.centerIn: parent
                        spacing: 8

                        Row {
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 8
                            // A small handset, standing for the viewer's device.
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 9
                                height: 15
                                radius: 2
                                color: "transparent"
                                border.color: "white"
                                border.width: 1.25
                            }
                            Text {
                                text: root.displayName
                                color: "white"
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                            }
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 7
                                height: 7
                                radius: 3.5
                                color: Qt.rgba(0.4, 0.8, 0.52, 1)
                            }
                            Text {
                                text: InUseTexts.connected
                                color: "white"
                                font.pixelSize: 14
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: root.status.statsLine
                            color: Qt.rgba(1, 1, 1, 0.7)
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: root.status.settings
                            color: Qt.rgba(1, 1, 1, 0.45)
                            font.pixelSize: 12
                        }
                    }
                }
            }

            // While the viewer is away and the display is held for them.
            Column {
                id: away
                objectName: "awayContent"
                width: parent.width
                spacing: 18
                opacity: root.status.held ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }

                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: InUseTexts.awayTitleBefore + root.displayName + InUseTexts.awayTitleAfter
                    color: "white"
                    font.pixelSize: 30
                    font.bold: true
                    wrapMode: Text.WordWrap
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: InUseTexts.awayBodyBefore + root.displayName + InUseTexts.awayBodyAfter
                    color: Qt.rgba(1, 1, 1, 0.72)
                    font.pixelSize: 15
                    wrapMode: Text.WordWrap
                }
                Text {
                    id: countdown
                    objectName: "countdown"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: InUseTexts.awayEndsIn + (root.status.held ? root.status.remainingText() : "")
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    Timer {
                        interval: 1000
                        repeat: true
                        running: root.status.held
                        onTriggered: countdown.text = InUseTexts.awayEndsIn + root.status.remainingText()
                    }
                    Connections {
                        target: root.status
                        function onChanged() {
                            countdown.text = InUseTexts.awayEndsIn + (root.status.held ? root.status.remainingText() : "")
                        }
                    }
                }
                Button {
                    id: endButton
                    objectName: "endDynamicButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    topPadding: 10
                    bottomPadding: 10
                    leftPadding: 22
                    rightPadding: 22
                    flat: true
                    hoverEnabled: false
                    contentItem: Text {
                        text: InUseTexts.endDynamicMode
                        color: "white"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        implicitHeight: 36
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, endButton.down ? 0.22 : 0.14)
                        border.color: Qt.rgba(1, 1, 1, 0.18)
                        border.width: 0.75
                    }
                    onClicked: root.status.endDynamic()
                }
            }
        }
    }
}
