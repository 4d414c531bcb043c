pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// This computer's card: its desktop blurred behind a darkening gradient, the state chip, the
// live figures while streaming, the computer's name, the status line and the main action.
Item {
    id: card
    objectName: "thisMacCard"
    implicitHeight: 220
    height: 220
    clip: true
    // The card's main action as it stands: "Stop sharing" while hosting, else "Create invitation".
    readonly property Item mainAction: stopSharingButton.visible ? stopSharingButton : createInvitationButton

    // The background: the snapshot when one has arrived, else a grey diagonal wash; then the
    // darkening from top to bottom, and the canvas outside the rounded corners.
    Image {
        id: wallpaper
        objectName: "thisMacWallpaper"
        anchors.fill: parent
        source: SignedIn.wallpaperSource
        // The model's text: the image's own source is a URL, never equal to "".
        visible: SignedIn.wallpaperSource !== ""
        fillMode: Image.PreserveAspectCrop
        scale: 1.15
        cache: false
        smooth: true
    }
    Canvas {
        id: backdrop
        anchors.fill: parent
        readonly property bool hasWallpaper: wallpaper.visible
        onHasWallpaperChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            var ctx = getContext("2d");
            ctx.reset();
            if (!hasWallpaper) {
                var wash = ctx.createLinearGradient(0, 0, width, height);
                wash.addColorStop(0, Qt.rgba(0.2, 0.2, 0.2, 1));
                wash.addColorStop(1, Qt.rgba(0.12, 0.12, 0.12, 1));
                ctx.fillStyle = wash;
                ctx.fillRect(0, 0, width, height);
            }
            var dark = ctx.createLinearGradient(0, 0, 0, height);
            dark.addColorStop(0, Qt.rgba(0, 0, 0, 0.12));
            dark.addColorStop(1, Qt.rgba(0, 0, 0, 0.62));
            ctx.fillStyle = dark;
            ctx.fillRect(0, 0, width, height);
            // The canvas colour outside a rounded rectangle of radius 18.
            var r = 18;
            ctx.beginPath();
            ctx.rect(0, 0, width, height);
            ctx.moveTo(r, 0);
            ctx.lineTo(width - r, 0);
            ctx.arcTo(width, 0, width, r, r);
            ctx.lineTo(width, height - r);
            ctx.arcTo(width, height, width - r, height, r);
            ctx.lineTo(r, height);
            ctx.arcTo(0, height, 0, height - r, r);
            ctx.lineTo(0, r);
            ctx.arcTo(0, 0, r, 0, r);
            ctx.closePath();
            ctx.fillRule = Qt.OddEvenFill;
            ctx.fillStyle = Kit.canvas;
            ctx.fill();
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: "transparent"
        border.width: 0.75
        border.color: Kit.line
    }

    Item {
        id: content
        anchors.fill: parent
        anchors.margins: 18

        // The top row: the state chip and, while streaming, the figures.
        Rectangle {
            id: stateChip
            objectName: "thisMacChip"
            height: 26
            width: chipRow.implicitWidth + 20
            radius: 13
            color: Qt.rgba(0, 0, 0, 0.32)
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, 0.1)
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                StatusDot {
                    objectName: "thisMacChipDot"
                    anchors.verticalCenter: parent.verticalCenter
                    color: SignedIn.chipColor
                }
                KitText {
                    objectName: "thisMacChipText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: SignedIn.chipText
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font.pointSize: Kit.caption1
                    font.weight: Font.Medium
                }
            }
        }
        Rectangle {
            objectName: "thisMacFigures"
            anchors.right: parent.right
            // Comes and goes with streaming in 0.2 s.
            opacity: SignedIn.isStreaming ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            height: 26
            width: figuresRow.implicitWidth + 20
            radius: 13
            color: Qt.rgba(0, 0, 0, 0.32)
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, 0.1)
            Row {
                id: figuresRow
                anchors.centerIn: parent
                spacing: 12
                Repeater {
                    // By count: the figures change every second while streaming, and a list as the
                    // model would make every change build the texts anew; only their words follow.
                    model: SignedIn.figures.length
                    KitText {
                        id: figure
                        required property int index
                        objectName: "thisMacFigure" + figure.index
                        text: SignedIn.figures[figure.index] ?? ""
                        color: Qt.rgba(1, 1, 1, 0.85)
                        font.pointSize: Kit.caption2
                        font.weight: Font.Medium
                        maximumLineCount: 1
                    }
                }
            }
        }

        KitText {
            objectName: "thisMacName"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: bottomRow.top
            anchors.bottomMargin: 6
            text: SignedIn.macName
            color: "white"
            font.pointSize: Kit.title2
            font.weight: Font.DemiBold
            font.letterSpacing: -0.2
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }

        // The bottom row: the status and the actions.
        Item {
            id: bottomRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            // A status too long for one line wraps and the row grows upwards.
            height: Math.max(30, statusLine.implicitHeight)
            Row {
                anchors.left: parent.left
                anchors.right: actions.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                BusyIndicator {
                    Accessible.ignored: true  // the text beside it says what is under way
                    objectName: "thisMacSpinner"
                    visible: SignedIn.showsSpinner
                    running: visible
                    width: 14
                    height: 14
                    padding: 0
                    palette.dark: "white"
                    anchors.verticalCenter: parent.verticalCenter
                }
                KitText {
                    id: statusLine
                    objectName: "thisMacStatus"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - (SignedIn.showsSpinner ? 20 : 0)
                    text: SignedIn.statusText
                    color: Qt.rgba(1, 1, 1, 0.68)
                    font.pointSize: Kit.footnote
                    wrapMode: Text.Wrap
                }
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                CapsuleButton {
                    objectName: "endDynamicModeButton"
                    focusSuccessor: card.mainAction
                    visible: SignedIn.isHosting && SignedIn.showsEndDynamic
                    kind: "on_image"
                    capsuleHeight: 30
                    text: "End Dynamic Mode"
                    onClicked: runShowingBusy(() => SignedIn.endDynamicDisplay())
                }
                CapsuleButton {
                    id: stopSharingButton
                    objectName: "stopSharingButton"
                    focusSuccessor: createInvitationButton
                    visible: SignedIn.isHosting
                    kind: "on_image"
                    capsuleHeight: 30
                    text: "Stop sharing"
                    onClicked: runShowingBusy(() => SignedIn.stopSharing())
                }
                CapsuleButton {
                    id: createInvitationButton
                    objectName: "createInvitationButton"
                    // Its place is taken by "Stop sharing": the focus goes there, never on down
                    // the screen to a control out of sight.
                    focusSuccessor: stopSharingButton
                    visible: !SignedIn.isHosting
                    kind: "filled"
                    capsuleHeight: 30
                    text: "Create invitation"
                    Accessible.description: "Shows a QR code any iPhone or iPad can scan"
                    onClicked: runShowingBusy(() => SignedIn.createInvitation())
                }
            }
        }
    }
}
