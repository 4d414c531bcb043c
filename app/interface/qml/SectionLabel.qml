import QtQuick

KitText {
    color: kit.secondary
    font.pointSize: kit.pt(13)
    font.weight: Font.Medium
    leftPadding: 2
    rightPadding: 2
}
