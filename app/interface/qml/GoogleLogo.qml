import QtQuick

// Google's multicoloured "G", drawn at its size: four arcs and the bar.
Canvas {
    id: logo
    property real size: 18
    width: size
    height: size
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const c = size / 2
        const r = size * 0.36
        ctx.lineWidth = size * 0.2
        ctx.lineCap = "butt"
        const arc = function(colour, from, to) {
            ctx.strokeStyle = colour
            ctx.beginPath()
            ctx.arc(c, c, r, from * Math.PI / 180, to * Math.PI / 180, false)
            ctx.stroke()
        }
        arc("#ea4335", 215, 320)  // red, the top
        arc("#fbbc05", 145, 215)  // yellow, the left
        arc("#34a853", 35, 145)   // green, the bottom
        arc("#4285f4", 0, 35)     // blue, the lower right
        ctx.fillStyle = "#4285f4"
        ctx.fillRect(c, c - ctx.lineWidth / 2, r + ctx.lineWidth / 2, ctx.lineWidth)
    }
}
