import QtQuick
import QtQuick.Templates as T
import kv.interface

// Gives the focus to the first control inside a screen or page that has just replaced another,
// once the change is through (what the old one's controls do as they go comes first). The
// focus is marked when a key's press caused the change (Enter on "Sign Out", the code's last
// digit), so the next key's target is seen; after a click it is not.
Timer {
    id: giver
    property Item scope: null
    property int reason: Qt.OtherFocusReason
    interval: 0

    function give(scope: Item) {
        giver.scope = scope
        giver.reason = Root.changeFocusReason()
        giver.restart()
    }

    onTriggered: {
        const scope = giver.scope
        if (!scope || !scope.visible) return
        const first = scope.nextItemInFocusChain(true)
        let up = first ? first.parent : null
        while (up && up !== scope) up = up.parent
        if (!up) return
        // A control the focus already came to keeps it; only its mark is set anew.
        const control = first as T.Control
        if (control && control.activeFocus) control.focusReason = giver.reason
        else first.forceActiveFocus(giver.reason)
    }
}
