import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// A small on/off switch.
Switch {
    id: control
    property string label
    Accessible.name: label
    Accessible.ignored: !visible
    implicitWidth: 32
    implicitHeight: 18
    padding: 0
    spacing: 0
    hoverEnabled: false
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: (event) => { control.toggle(); control.toggled(); event.accepted = true }
    Keys.onEnterPressed: (event) => { control.toggle(); control.toggled(); event.accepted = true }

    FocusRing { cornerRadius: 9 }
    indicator: Rectangle {
        implicitWidth: 32
        implicitHeight: 18
        radius: 9
        color: control.checked ? Kit.green : Qt.rgba(1, 1, 1, 0.16)
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            radius: 7
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Item {}
}
