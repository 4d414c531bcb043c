import QtQuick
import QtQuick.Controls.Basic

// A button that shrinks and dims a little while held, springing back on release. It adds no
// background, border, font or colour of its own. Tab reaches it, Enter and Space press it, and
// the focus ring shows while it has the keyboard's focus.
AbstractButton {
    id: button
    property alias focusRadius: ring.cornerRadius
    // False: the held look (scale, opacity) changes at once instead of springing.
    property bool springs: true
    padding: 0
    hoverEnabled: false
    focusPolicy: Qt.StrongFocus
    background: null
    scale: down ? 0.98 : 1
    opacity: down ? 0.82 : 1
    Accessible.name: text
    Accessible.role: Accessible.Button
    Accessible.ignored: !visible
    Behavior on scale { enabled: button.springs; SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.001 } }
    Behavior on opacity { enabled: button.springs; SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.005 } }
    Keys.onReturnPressed: (event) => { if (enabled) button.clicked(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (enabled) button.clicked(); event.accepted = true }

    FocusRing { id: ring }
}
