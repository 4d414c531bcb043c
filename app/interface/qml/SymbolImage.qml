import QtQuick
import kv.interface

// A system symbol, drawn from the icon set in one colour at a size in points.
Image {
    property string name
    property color tint: Kit.primary
    property real size: 13
    width: size
    height: size
    sourceSize.width: Math.ceil(size * 2)
    sourceSize.height: Math.ceil(size * 2)
    source: name === "" ? "" : Kit.symbol(name, tint)
    smooth: true
    fillMode: Image.PreserveAspectFit
    Accessible.ignored: true
}
