import QtQuick
import kv.interface

KitText {
    color: Kit.secondary
    font.pointSize: Kit.control
    font.weight: Font.Medium
    leftPadding: 2
    rightPadding: 2
}
