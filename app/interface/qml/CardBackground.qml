import QtQuick

// The card look: a rounded fill of the card colour with a thin border inside its edge.
Rectangle {
    property real cornerRadius: 14
    radius: cornerRadius
    color: kit.card
    border.width: 0.75
    border.color: kit.line
}
