pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// A pop-up menu picker at its ideal width: the chosen option's text and a chevron.
ComboBox {
    id: picker
    property string label
    Accessible.name: label
    Accessible.role: Accessible.ComboBox
    Accessible.ignored: !visible
    font.pointSize: Kit.control
    font.weight: Font.Medium
    leftPadding: 8
    rightPadding: 8 + indicator.width + 4
    implicitHeight: 24
    hoverEnabled: false
    focusPolicy: Qt.StrongFocus
    // Enter opens the options as Space does (on the key's release, as the box closes them
    // then); with them open, it takes the highlighted one.
    property bool opensOnRelease: false
    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !popup.visible) {
            opensOnRelease = true
            event.accepted = true
        }
    }
    Keys.onReleased: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && opensOnRelease) {
            opensOnRelease = false
            popup.open()
            event.accepted = true
        }
    }

    FocusRing {}

    // A read-only text input: the picker measures its widest option through it.
    contentItem: TextInput {
        text: picker.displayText
        font: picker.font
        color: Kit.primary
        verticalAlignment: Text.AlignVCenter
        readOnly: true
        enabled: false
        selectByMouse: false
    }
    indicator: Text {
        x: picker.width - width - 8
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2304"
        color: Kit.secondary
        font.pointSize: Kit.caption3
    }
    background: Rectangle {
        radius: 6
        color: picker.down ? Kit.tile : "transparent"
    }
    delegate: ItemDelegate {
        id: choice
        required property int index
        required property string modelData
        width: Math.max(picker.width, implicitWidth)
        text: modelData
        font: picker.font
        highlighted: picker.highlightedIndex === choice.index
        contentItem: Text {
            text: choice.text
            font: choice.font
            color: Kit.primary
        }
        background: Rectangle {
            radius: 4
            color: choice.highlighted ? Qt.rgba(1, 1, 1, 0.1) : "transparent"
        }
    }
    popup: Popup {
        y: picker.height
        width: Math.max(picker.width, contentItem.implicitWidth + 8)
        implicitHeight: contentItem.implicitHeight + 8
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            implicitWidth: {
                let widest = 0
                for (let i = 0; i < count; ++i) {
                    const item = itemAtIndex(i)
                    if (item) widest = Math.max(widest, item.implicitWidth)
                }
                return widest
            }
            model: picker.popup.visible ? picker.delegateModel : null
            currentIndex: picker.highlightedIndex
        }
        background: Rectangle {
            color: Qt.rgba(0.17, 0.17, 0.165, 1)
            radius: 8
            border.width: 1
            border.color: Kit.line
        }
    }
}
