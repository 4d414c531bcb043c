import QtQuick
import kv.interface

// The card look: a rounded fill of the card colour with a thin border inside its edge.
Rectangle {
    property real cornerRadius: 14
    radius: cornerRadius
    color: Kit.card
    border.width: 0.75
    border.color: Kit.line
}
