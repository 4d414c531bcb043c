import QtQuick
import kv.machine

// How to take the machine back: hold Escape. The ring fills over the hold while Escape is down.
Rectangle {
    id: hint
    required property InUseStatus status
    property real progress: 0

    width: row.implicitWidth + 30
    height: row.implicitHeight + 20
    radius: height / 2
    color: Qt.rgba(1, 1, 1, 0.06)
    border.color: Qt.rgba(1, 1, 1, 0.1)
    border.width: 0.75

    Timer {
        interval: 16
        repeat: true
        running: hint.status.escapeDown
        triggeredOnStart: true
        onTriggered: hint.progress = hint.status.escapeProgress()
        onRunningChanged: if (!running) hint.progress = 0
    }
    onProgressChanged: ring.requestPaint()

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 12
        spacing: 12

        Item {
            width: 34
            height: 34
            anchors.verticalCenter: parent.verticalCenter
            Canvas {
                id: ring
                anchors.fill: parent
                onPaint: {
                    const ctx = getContext("2d");
                    ctx.reset();
                    ctx.lineWidth = 2;
                    ctx.strokeStyle = Qt.rgba(1, 1, 1, 0.18);
                    ctx.beginPath();
                    ctx.arc(17, 17, 16, 0, 2 * Math.PI);
                    ctx.stroke();
                    if (hint.progress > 0) {
                        ctx.strokeStyle = "white";
                        ctx.lineCap = "round";
                        ctx.beginPath();
                        ctx.arc(17, 17, 15, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * hint.progress);
                        ctx.stroke();
                    }
                }
            }
            Text {
                anchors.centerIn: parent
                text: InUseTexts.escapeKey
                color: "white"
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
        }

        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                text: hint.status.escapeDown ? InUseTexts.escapeTitleHolding : InUseTexts.escapeTitle
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Text {
                text: InUseTexts.escapeDetail
                color: Qt.rgba(1, 1, 1, 0.55)
                font.pixelSize: 12
            }
        }
    }
}
