pragma ComponentBehavior: Bound
import QtQuick
import kv.interface

// The welcome illustration: a miniature desktop framed by viewfinder corners, on which an agent
// terminal prints its script, a pointer wanders and clicks and a LIVE chip pulses. It fills the
// largest 3:2 rectangle of the room it is given; every value comes from its clock.
Item {
    id: hero
    objectName: "desktopHero"
    // Decoration: left out of the accessible tree, and so is each of its texts (a text is read
    // on its own otherwise).
    Accessible.ignored: true

    readonly property string monoFamily: "DejaVu Sans Mono"
    readonly property var fit: clock.fit(width, height)

    DesktopHeroClock { id: clock; objectName: "desktopHeroClock" }

    // Every display frame while moving; paused under reduced motion. The chip never pauses.
    Timer { interval: 16; repeat: true; running: hero.visible && !clock.reduceMotion; onTriggered: clock.advance() }
    Timer { interval: 33; repeat: true; running: hero.visible; onTriggered: clock.advancePulse() }

    component Dots: Row {
        id: dots
        property real alpha: 0.22
        spacing: 3
        Repeater {
            model: 3
            Rectangle { width: 4; height: 4; radius: 2; color: Qt.rgba(1, 1, 1, dots.alpha) }
        }
    }

    component MiniWindow: Rectangle {
        id: miniWindow
        radius: 6
        color: Qt.rgba(0.165, 0.165, 0.165, 1)
        border.color: Qt.rgba(1, 1, 1, 0.07)
        border.width: 0.6
        Column {
            width: parent.width
            Item {
                width: parent.width
                height: 12
                Dots { x: 6; anchors.verticalCenter: parent.verticalCenter; alpha: 0.22 }
            }
            Column {
                x: 8
                topPadding: 6
                spacing: 5
                Repeater {
                    model: clock.windowLines
                    Rectangle {
                        id: windowLine
                        required property var modelData
                        width: (miniWindow.width - 16) * windowLine.modelData
                        height: 3
                        radius: 1.5
                        color: Qt.rgba(1, 1, 1, 0.09)
                    }
                }
            }
        }
    }

    component AgentTerminal: Rectangle {
        id: terminal
        objectName: "agentTerminal"
        radius: 6
        color: Qt.rgba(0.095, 0.095, 0.095, 1)
        border.color: Qt.rgba(1, 1, 1, 0.12)
        border.width: 0.6
        clip: true
        Column {
            width: parent.width
            Item {
                width: parent.width
                height: 12
                Dots { x: 6; anchors.verticalCenter: parent.verticalCenter; alpha: 0.4 }
                KitText {
                    Accessible.ignored: true
                    objectName: "agentTerminalTitle"
                    anchors.centerIn: parent
                    text: "agent"
                    color: Qt.rgba(1, 1, 1, 0.4)
                    font.family: hero.monoFamily
                    font.pointSize: Kit.miniTitle
                    font.weight: Font.Medium
                }
            }
            Column {
                objectName: "agentTerminalOutput"
                x: 7
                width: terminal.width - 14
                topPadding: 5
                spacing: 3.5
                opacity: clock.terminalOpacity
                Repeater {
                    model: clock.script
                    Row {
                        id: scriptLine
                        required property var modelData
                        required property int index
                        objectName: "agentTerminalLine"
                        visible: scriptLine.index < clock.linesShown
                        spacing: 4
                        KitText {
                            Accessible.ignored: true
                            text: scriptLine.modelData.symbol
                            color: scriptLine.modelData.symbolColor
                            font.family: hero.monoFamily
                            font.pointSize: Kit.miniText
                            font.weight: Font.Medium
                        }
                        KitText {
                            Accessible.ignored: true
                            objectName: "agentTerminalLineText"
                            text: scriptLine.modelData.text
                            color: scriptLine.modelData.textColor
                            font.family: hero.monoFamily
                            font.pointSize: Kit.miniText
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                }
                Rectangle {
                    objectName: "agentTerminalCursor"
                    width: 4
                    height: 7
                    color: clock.blockCursorVisible ? Qt.rgba(1, 1, 1, 0.7) : "transparent"
                }
            }
        }
    }

    component MiniDesktop: Item {
        id: desktop
        Canvas {
            id: backdrop
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const w = width, h = height, r = 12
                ctx.beginPath()
                ctx.roundedRect(0, 0, w, h, r, r)
                ctx.clip()
                const linear = ctx.createLinearGradient(0, 0, w, h)
                linear.addColorStop(0, Qt.rgba(0.215, 0.215, 0.215, 1))
                linear.addColorStop(1, Qt.rgba(0.135, 0.135, 0.135, 1))
                ctx.fillStyle = linear
                ctx.fillRect(0, 0, w, h)
                const glow = ctx.createRadialGradient(0.75 * w, 0.1 * h, 0, 0.75 * w, 0.1 * h, 0.7 * w)
                glow.addColorStop(0, Qt.rgba(1, 1, 1, 0.09))
                glow.addColorStop(1, Qt.rgba(1, 1, 1, 0))
                ctx.fillStyle = glow
                ctx.fillRect(0, 0, w, h)
                ctx.fillStyle = Qt.rgba(0, 0, 0, 0.18)
                ctx.fillRect(0, 0, w, 11)
            }
        }
        Item {
            objectName: "miniMenuBar"
            width: parent.width
            height: 11
            Row {
                x: 9
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                Repeater {
                    model: [7, 16, 12]
                    Rectangle { required property var modelData; width: modelData; height: 3; radius: 1.5; color: Qt.rgba(1, 1, 1, 0.28) }
                }
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 9
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                Repeater {
                    model: [10, 20]
                    Rectangle { required property var modelData; width: modelData; height: 3; radius: 1.5; color: Qt.rgba(1, 1, 1, 0.28) }
                }
            }
        }
        MiniWindow {
            x: 0.06 * desktop.width
            y: 0.15 * desktop.height
            width: 0.44 * desktop.width
            height: 0.6 * desktop.height
        }
        AgentTerminal {
            x: 0.36 * desktop.width
            y: 0.22 * desktop.height
            width: 0.58 * desktop.width
            height: 0.62 * desktop.height
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: "transparent"
            border.color: Qt.rgba(1, 1, 1, 0.1)
            border.width: 0.75
        }
    }

    component MiniDesktopCursor: Item {
        id: cursorLayer
        readonly property var at: clock.pointer(clock.t, width, height)
        Rectangle {
            objectName: "clickRing"
            visible: cursorLayer.at.ringVisible
            width: cursorLayer.at.ringDiameter
            height: width
            radius: width / 2
            x: cursorLayer.at.x - width / 2
            y: cursorLayer.at.y - height / 2
            color: "transparent"
            border.width: 1.2
            border.color: Qt.rgba(1, 1, 1, cursorLayer.at.ringOpacity)
        }
        SymbolImage {
            objectName: "heroPointer"
            name: "cursorarrow"
            tint: "white"
            size: 15
            x: cursorLayer.at.x + 4 - width / 2
            y: cursorLayer.at.y + 7 - height / 2
            transformOrigin: Item.TopLeft
            scale: cursorLayer.at.scale
        }
    }

    component LiveChip: Rectangle {
        height: 24
        width: chipRow.implicitWidth + 8 + 11
        radius: 12
        color: Qt.rgba(0.11, 0.11, 0.11, 1)
        border.color: Qt.rgba(1, 1, 1, 0.12)
        border.width: 0.75
        Row {
            id: chipRow
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 7
            Item {
                width: 13
                height: 13
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    objectName: "liveHalo"
                    anchors.centerIn: parent
                    width: clock.pulseDiameter
                    height: width
                    radius: width / 2
                    color: Kit.green
                    opacity: clock.pulseOpacity
                }
                Rectangle { anchors.centerIn: parent; width: 5; height: 5; radius: 2.5; color: Kit.green }
            }
            KitText {
                Accessible.ignored: true
                objectName: "liveChipText"
                anchors.verticalCenter: parent.verticalCenter
                text: "LIVE"
                color: Kit.primary
                font.family: hero.monoFamily
                font.pointSize: Kit.miniLabel
                font.weight: Font.Medium
                font.letterSpacing: 0.8
            }
        }
    }

    Item {
        objectName: "desktopHeroFrame"
        x: hero.fit.x
        y: hero.fit.y
        width: hero.fit.width
        height: hero.fit.height

        Canvas {
            id: corners
            objectName: "heroCorners"
            anchors.fill: parent
            anchors.margins: -2
            scale: clock.cornerScale
            opacity: 0.85
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const x0 = 2, y0 = 2, x1 = width - 2, y1 = height - 2
                const a = Math.min(x1 - x0, y1 - y0) * 0.09
                ctx.strokeStyle = Kit.primary
                ctx.lineWidth = 2
                ctx.lineCap = "round"
                ctx.lineJoin = "round"
                ctx.miterLimit = 10
                ctx.beginPath()
                ctx.moveTo(x0, y0 + a); ctx.lineTo(x0, y0); ctx.lineTo(x0 + a, y0)
                ctx.moveTo(x1 - a, y0); ctx.lineTo(x1, y0); ctx.lineTo(x1, y0 + a)
                ctx.moveTo(x1, y1 - a); ctx.lineTo(x1, y1); ctx.lineTo(x1 - a, y1)
                ctx.moveTo(x0 + a, y1); ctx.lineTo(x0, y1); ctx.lineTo(x0, y1 - a)
                ctx.stroke()
            }
        }
        MiniDesktop {
            objectName: "miniDesktop"
            anchors.centerIn: parent
            width: hero.fit.desktopWidth
            height: hero.fit.desktopHeight
        }
        MiniDesktopCursor {
            objectName: "miniDesktopCursor"
            anchors.centerIn: parent
            width: hero.fit.desktopWidth
            height: hero.fit.desktopHeight
            clip: true
        }
        LiveChip {
            objectName: "liveChip"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 6
        }
    }
}
