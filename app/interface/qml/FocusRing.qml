import QtQuick
import QtQuick.Templates as T
import kv.interface

// The keyboard's mark on a control: a ring around it while the focus came from the keyboard
// (Tab, Backtab, a shortcut), never after a press of the mouse. A control that is hidden while
// it has the focus hands it on, so no key lands on something nobody sees: to `successor`, the
// control that takes its place, when that is shown once the change is through, else to the next
// one in the Tab chain. The mark goes with it only when the control had it, so a button the
// mouse pressed leaves the next control unmarked. Declared inside the control it marks.
Rectangle {
    id: ring
    property T.Control control: ring.parent as T.Control
    property real cornerRadius: 6
    // The control that replaces this one when it hides, or null.
    property Item successor: null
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

    // Once the change that hid the control is through (its replacement shown): the focus goes
    // on, unless it went somewhere shown meanwhile.
    function passFocus(reason: int) {
        const control = ring.control
        if (!control || (control.visible && control.activeFocus)) return
        const current = control.Window.activeFocusItem
        // A control chosen meanwhile keeps it; a focus scope the focus fell back to does not.
        if (current && current !== control && current.visible && current.activeFocusOnTab) return
        const successor = ring.successor
        if (successor && successor.visible) {
            successor.forceActiveFocus(reason)
            return
        }
        const next = control.nextItemInFocusChain(true)
        if (next && next !== control && next.visible) next.forceActiveFocus(reason)
        else if (control.Window.contentItem) control.Window.contentItem.forceActiveFocus()
    }

    Timer {
        id: handOver
        property int reason: Qt.OtherFocusReason
        interval: 0
        onTriggered: ring.passFocus(handOver.reason)
    }

    Connections {
        target: ring.control
        function onVisibleChanged() {
            const control = ring.control
            if (control.visible || !control.activeFocus) return
            const reason = control.visualFocus ? Qt.TabFocusReason : Qt.OtherFocusReason
            handOver.reason = reason
            handOver.restart()
        }
    }
}
