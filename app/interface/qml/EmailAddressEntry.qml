import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The first step of e-mail sign-in: the address and "Send Code", or back to the other ways.
Column {
    id: entry
    objectName: "emailAddressEntry"
    spacing: 4
    readonly property var send: SignIn.sendButton(field.text)
    Component.onCompleted: field.forceActiveFocus()

    // The send button's label: its text, or a spinner while the code is being sent.
    component SendCodeLabel: Item {
        implicitWidth: Math.max(88, sendText.implicitWidth + 28)
        implicitHeight: 32
        KitText {
            id: sendText
            objectName: "sendCodeText"
            anchors.centerIn: parent
            visible: !SignIn.isSendingCode
            text: "Send Code"
            color: "black"
            font.family: Kit.brandFamily
            font.pointSize: Kit.control
            font.weight: Font.DemiBold
        }
        BusyIndicator {
            Accessible.ignored: true  // the text beside it says what is under way
            objectName: "sendCodeProgress"
            anchors.centerIn: parent
            visible: SignIn.isSendingCode
            running: visible
            width: 16
            height: 16
        }
    }

    Rectangle {
        objectName: "emailFieldRow"
        width: parent.width
        height: 50
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.045)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, field.activeFocus ? 0.3 : 0.13)

        SymbolImage {
            id: envelope
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            name: "envelope"
            tint: Kit.tertiary
            size: 14
        }
        TextField {
            id: field
            objectName: "emailField"
            anchors.left: envelope.right
            anchors.leftMargin: 12
            anchors.right: sendButton.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            padding: 0
            background: null
            color: Kit.primary
            placeholderText: "name@example.com"
            placeholderTextColor: Kit.tertiary
            selectionColor: Qt.rgba(1, 1, 1, 0.25)
            font.family: Kit.brandFamily
            font.pointSize: Kit.body
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: "Email address"
            onAccepted: SignIn.submitEmail(text)
        }
        PressableButton {
            id: sendButton
            objectName: "sendCodeButton"
            anchors.right: parent.right
            anchors.rightMargin: 9
            anchors.verticalCenter: parent.verticalCenter
            enabled: entry.send.enabled
            opacity: entry.send.opacity
            Accessible.name: entry.send.accessibleName
            background: Rectangle { radius: height / 2; color: "white" }
            contentItem: SendCodeLabel {}
            onClicked: SignIn.submitEmail(field.text)
        }
    }
    PressableButton {
        id: otherWays
        text: "Other ways to sign in"
        objectName: "otherWaysButton"
        anchors.horizontalCenter: parent.horizontalCenter
        implicitHeight: 36
        implicitWidth: contentItem.implicitWidth
        background: null
        contentItem: Text {
            text: "Other ways to sign in"
            color: Kit.secondary
            verticalAlignment: Text.AlignVCenter
            font.family: Kit.brandFamily
            font.pointSize: Kit.control
        }
        onClicked: SignIn.closeEmail()
    }
}
