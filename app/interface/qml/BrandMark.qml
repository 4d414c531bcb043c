import QtQuick
import kv.interface

// The brand mark: viewfinder corners around a small rounded square, in one colour.
Item {
    id: mark
    property real size: 17
    property color color: Kit.primary
    readonly property real strokeWidth: Kit.brandMarkStroke(size)
    width: size
    height: size

    Canvas {
        id: corners
        objectName: "brandMarkCorners"
        anchors.fill: parent
        // The stroke is centred on the frame's edges: draw on a canvas grown by half a stroke.
        anchors.margins: -mark.strokeWidth
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const inset = mark.strokeWidth
            const side = mark.size
            const a = side * 0.3
            ctx.strokeStyle = mark.color
            ctx.lineWidth = mark.strokeWidth
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.miterLimit = 10
            const x0 = inset, y0 = inset, x1 = inset + side, y1 = inset + side
            ctx.beginPath()
            ctx.moveTo(x0, y0 + a); ctx.lineTo(x0, y0); ctx.lineTo(x0 + a, y0)
            ctx.moveTo(x1 - a, y0); ctx.lineTo(x1, y0); ctx.lineTo(x1, y0 + a)
            ctx.moveTo(x1, y1 - a); ctx.lineTo(x1, y1); ctx.lineTo(x1 - a, y1)
            ctx.moveTo(x0 + a, y1); ctx.lineTo(x0, y1); ctx.lineTo(x0, y1 - a)
            ctx.stroke()
        }
        Connections {
            target: mark
            function onColorChanged() { corners.requestPaint() }
            function onSizeChanged() { corners.requestPaint() }
        }
    }

    Rectangle {
        anchors.centerIn: parent
        width: mark.size * 0.3
        height: width
        radius: mark.size * 0.08
        color: mark.color
    }
}
