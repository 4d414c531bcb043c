import QtQuick
import QtQuick.Window
import kv.interface

// A hairline: one device pixel high, the thinnest line the screen can draw. A thinner one
// covers no pixel row's centre at some heights of the column above it and is not drawn at all.
Rectangle {
    objectName: "hairline"
    implicitHeight: 1 / Screen.devicePixelRatio
    height: implicitHeight
    color: Kit.line
}
