import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import kv.interface

// A button drawn as a capsule: filled, outlined or on an image.
PressableButton {
    id: button
    property string kind: "outlined"
    property real capsuleHeight: 28
    readonly property var look: Kit.capsule(kind, capsuleHeight)

    implicitHeight: capsuleHeight
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    height: capsuleHeight
    leftPadding: look.padding
    rightPadding: look.padding
    topPadding: 0
    bottomPadding: 0
    springs: false
    scale: 1
    opacity: down || busy ? 0.7 : 1
    focusRadius: capsuleHeight / 2
    font.pointSize: Kit.control
    font.weight: look.weight
    hoverEnabled: false

    contentItem: Text {
        text: button.text
        font: button.font
        color: button.look.foreground
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideNone
        // Busy: the spinner in place of the title, the capsule keeping its width.
        opacity: button.busy ? 0 : 1
        BusyIndicator {
            objectName: "capsuleBusy"
            anchors.centerIn: parent
            width: Math.min(parent.height, 16)
            height: width
            padding: 0
            visible: button.busy
            running: visible
            palette.dark: button.look.foreground
            Accessible.ignored: true
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.look.fill
        border.width: button.kind === "filled" ? 0 : 1
        border.color: button.look.border
    }
}
