import QtQuick
import QtQuick.Controls.Basic

// A button that shrinks and dims a little while held, springing back on release. It adds no
// background, border, font or colour of its own.
AbstractButton {
    id: button
    padding: 0
    hoverEnabled: false
    background: null
    scale: down ? 0.98 : 1
    opacity: down ? 0.82 : 1
    Behavior on scale { SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.001 } }
    Behavior on opacity { SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.005 } }
}
