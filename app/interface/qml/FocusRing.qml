import QtQuick
import QtQuick.Templates as T
import kv.interface

// The keyboard's mark on a control: a ring around it while the focus came from the keyboard
// (Tab, Backtab, a shortcut), never after a press of the mouse. A control that is hidden while
// it has the focus hands it on to the next one in the Tab chain, so no key lands on something
// nobody sees; the mark goes with it only when the control had it, so a button the mouse pressed
// leaves the next control unmarked. Declared inside the control it marks.
Rectangle {
    id: ring
    property T.Control control: ring.parent as T.Control
    property real cornerRadius: 6
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    z: 100
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Kit.accent
    visible: control && control.visualFocus === true
    Accessible.ignored: true

    Connections {
        target: ring.control
        function onVisibleChanged() {
            const control = ring.control
            if (control.visible || !control.activeFocus) return
            const next = control.nextItemInFocusChain(true)
            const reason = control.visualFocus ? Qt.TabFocusReason : Qt.OtherFocusReason
            if (next && next !== control && next.visible) next.forceActiveFocus(reason)
            else if (control.Window.contentItem) control.Window.contentItem.forceActiveFocus()
        }
    }
}
