import QtQuick
import kv.interface

// The account avatar: the name's initial (or a viewfinder when it has no letter) on its
// generated background, inside a thin outer ring.
Item {
    id: avatar
    property string name
    property real size: 28
    property real ringInset: 3
    readonly property string initial: Kit.initialOf(name)
    implicitWidth: size + 2 * ringInset
    implicitHeight: implicitWidth
    width: implicitWidth
    height: implicitHeight
    Accessible.ignored: true

    Image {
        objectName: "avatarBackground"
        x: avatar.ringInset
        y: avatar.ringInset
        width: avatar.size
        height: avatar.size
        source: Kit.avatarBackground(avatar.name, avatar.size * 2)
        sourceSize.width: avatar.size * 2
        sourceSize.height: avatar.size * 2
        smooth: true
    }
    KitText {
        Accessible.ignored: true  // the control carries the name
        objectName: "avatarInitial"
        anchors.centerIn: parent
        visible: avatar.initial !== ""
        text: avatar.initial
        color: Qt.rgba(1, 1, 1, 0.65)
        font.pointSize: Kit.pt(avatar.size * 0.46)
        font.bold: true
    }
    SymbolImage {
        anchors.centerIn: parent
        visible: avatar.initial === ""
        name: "viewfinder"
        tint: "white"
        opacity: 0.65
        size: avatar.size * 0.4
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        radius: avatar.size * 0.22 + avatar.ringInset
        border.width: 1
        border.color: Kit.line
    }
}
