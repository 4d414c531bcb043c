import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The pairing road of one hosting attempt: a viewer's request to approve, the invitation's QR
// code, an account device connecting, or the session's status with a stop button. The four are
// built once and shown in turn, so a control that goes with its content hands the focus on.
Item {
    id: panel
    objectName: "sharingPanel"
    readonly property string content: SignedIn.sharingContent
    // The control of what the panel shows that takes the focus from one that went: "Decline" on
    // a request, never "Allow control" (a key meant for what went must not let a viewer in),
    // "Copy link", "Cancel" or "Stop".
    readonly property Item mainControl: content === "request" ? declineButton
                                      : content === "invitation" ? copyButton
                                      : content === "connecting" ? cancelButton : stopButton
    // The control that takes the focus once the panel itself is gone.
    property Item successor: null
    // Where the focus of a control of the panel that went goes.
    readonly property Item focusTaker: panel.visible && panel.mainControl.visible ? panel.mainControl : panel.successor
    implicitHeight: content === "request" ? requestCard.implicitHeight
                  : content === "invitation" ? invitationCard.implicitHeight
                  : content === "connecting" ? connectingRow.implicitHeight : statusRow.implicitHeight

    CardBackground { anchors.fill: parent; cornerRadius: 14 }

    Column {
        id: requestCard
        visible: panel.content === "request"
        objectName: "requestCard"
        width: parent.width
        padding: 16
        spacing: 14
        Row {
            width: parent.width - 32
            spacing: 10
            Item {
                width: 22
                height: texts.height
                SymbolImage { anchors.centerIn: parent; name: "hand.raised"; tint: Kit.secondary; size: 15 }
            }
            Column {
                id: texts
                width: parent.width - 32
                spacing: SignedIn.requestSpacing
                KitText {
                    objectName: "requestTitle"
                    width: parent.width
                    text: SignedIn.requestTitle
                    color: Kit.primary
                    wrapMode: Text.Wrap
                    font.pointSize: Kit.body
                    font.weight: Font.Medium
                }
                TextEdit {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible || text === ""
                    objectName: "requestDetail"
                    width: parent.width
                    text: SignedIn.requestDetail
                    color: Kit.tertiary
                    wrapMode: Text.Wrap
                    readOnly: true
                    selectByMouse: SignedIn.requestDetailIsName
                    font.pointSize: Kit.footnote
                    font.family: SignedIn.requestDetailIsName ? "DejaVu Sans Mono" : Kit.systemFamily
                }
                TextEdit {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !visible || text === ""
                    objectName: "requestCode"
                    visible: SignedIn.requestCodeLine !== ""
                    width: parent.width
                    text: SignedIn.requestCodeLine
                    color: Kit.tertiary
                    wrapMode: Text.Wrap
                    readOnly: true
                    selectByMouse: true
                    font.pointSize: Kit.footnote
                }
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            spacing: 10
            CapsuleButton {
                id: declineButton
                objectName: "declineButton"
                focusSuccessor: panel.focusTaker
                kind: "outlined"
                capsuleHeight: 32
                text: "Decline"
                onClicked: runShowingBusy(() => SignedIn.decline())
            }
            CapsuleButton {
                objectName: "allowControlButton"
                focusSuccessor: panel.focusTaker
                kind: "filled"
                capsuleHeight: 32
                text: "Allow control"
                onClicked: runShowingBusy(() => SignedIn.approve())
            }
        }
    }

    Item {
        id: invitationCard
        visible: panel.content === "invitation"
        objectName: "invitationCard"
        width: parent.width
        implicitHeight: Math.max(qrFrame.visible ? qrFrame.height : 0, invitationTexts.implicitHeight) + 32
        Rectangle {
            id: qrFrame
            objectName: "qrFrame"
            x: 16
            y: 16
            width: 152
            height: 152
            radius: 12
            color: "white"
            visible: qr.status === Image.Ready
            Image {
                id: qr
                objectName: "qrImage"
                Accessible.role: Accessible.Graphic
                Accessible.name: "QR code of the invitation"
                Accessible.description: SignedIn.invitationUrl
                x: 10
                y: 10
                width: 132
                height: 132
                source: SignedIn.qrSource
                fillMode: Image.Stretch
                smooth: false
                mipmap: false
                cache: false
            }
        }
        Column {
            id: invitationTexts
            x: qrFrame.visible ? qrFrame.x + qrFrame.width + 18 : 16
            y: 16
            width: parent.width - x - 16
            spacing: 8
            KitText {
                objectName: "invitationTitle"
                width: parent.width
                text: "Scan with Kestrelvane on your iPhone"
                color: Kit.primary
                wrapMode: Text.Wrap
                font.pointSize: Kit.body
                font.weight: Font.Medium
            }
            KitText {
                objectName: "invitationDetail"
                width: parent.width
                text: "Works for any device, signed in or not. You approve the request here once it scans."
                color: Kit.secondary
                wrapMode: Text.Wrap
                lineHeightMode: Text.FixedHeight
                lineHeight: fontMetrics.height + 2
                font.pointSize: Kit.control
                FontMetrics { id: fontMetrics; font.pointSize: Kit.control }
            }
            KitText {
                objectName: "invitationExpiry"
                text: "Expires after 2 minutes."
                color: Kit.tertiary
                font.pointSize: Kit.footnote
            }
            Item { width: 1; height: 4 }
            CapsuleButton {
                id: copyButton
                objectName: "copyLinkButton"
                kind: "outlined"
                capsuleHeight: 32
                text: "Copy link"
                leftPadding: look.padding + 19
                focusSuccessor: panel.focusTaker
                onClicked: SignedIn.copyLink()
                SymbolImage {
                    x: copyButton.look.padding
                    anchors.verticalCenter: parent.verticalCenter
                    name: "link"
                    tint: copyButton.look.foreground
                    size: 13
                }
            }
        }
    }

    Item {
        id: connectingRow
        visible: panel.content === "connecting"
        objectName: "connectingRow"
        width: parent.width
        implicitHeight: 48
        BusyIndicator {
            Accessible.ignored: true  // the text beside it says what is under way
            id: connectingSpinner
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            padding: 0
            running: connectingRow.visible
            palette.dark: Kit.secondary
        }
        KitText {
            objectName: "connectingText"
            anchors.left: connectingSpinner.right
            anchors.leftMargin: 10
            anchors.right: cancelButton.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: SignedIn.connectingText
            color: Kit.secondary
            elide: Text.ElideRight
            font.pointSize: Kit.control
        }
        CapsuleButton {
            id: cancelButton
            objectName: "cancelConnectingButton"
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            kind: "outlined"
            capsuleHeight: 28
            text: "Cancel"
            focusSuccessor: panel.focusTaker
            onClicked: runShowingBusy(() => SignedIn.stopSharing())
        }
    }

    Item {
        id: statusRow
        visible: panel.content === "status"
        objectName: "statusRow"
        width: parent.width
        implicitHeight: 48
        BusyIndicator {
            Accessible.ignored: true  // the text beside it says what is under way
            id: statusSpinner
            objectName: "statusSpinner"
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            padding: 0
            visible: SignedIn.statusShowsSpinner
            running: visible
            palette.dark: Kit.secondary
        }
        KitText {
            objectName: "statusRowText"
            anchors.left: statusSpinner.visible ? statusSpinner.right : parent.left
            anchors.leftMargin: statusSpinner.visible ? 10 : 14
            anchors.right: stopButton.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: SignedIn.state
            color: Kit.secondary
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pointSize: Kit.control
        }
        CapsuleButton {
            id: stopButton
            objectName: "statusStopButton"
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            kind: "outlined"
            capsuleHeight: 28
            text: "Stop"
            focusSuccessor: panel.focusTaker
            onClicked: runShowingBusy(() => SignedIn.stopSharing())
        }
    }
}
