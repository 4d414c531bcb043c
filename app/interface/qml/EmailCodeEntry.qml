pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The second step of e-mail sign-in: six boxes over a hidden field that takes the code, which
// submits itself once complete; the address it went to, and resending after the countdown.
Column {
    id: entry
    objectName: "emailCodeEntry"
    spacing: 12
    Component.onCompleted: {
        SignIn.resetCode()
        field.forceActiveFocus()
    }
    Connections {
        target: SignIn
        function onCodeCleared() {
            field.text = ""
            field.forceActiveFocus()
        }
    }

    Item {
        width: parent.width
        implicitHeight: headerRow.implicitHeight
        Row {
            id: headerRow
            width: parent.width
            spacing: 4
            opacity: Account.isBusy ? 0 : 1
            enabled: !Account.isBusy
            KitText {
                id: headerText
                objectName: "codeHeaderText"
                width: Math.min(implicitWidth, parent.width - changeEmail.width - 4)
                anchors.verticalCenter: parent.verticalCenter
                text: SignIn.codeHeader
                color: Kit.secondary
                wrapMode: Text.Wrap
                font.family: Kit.brandFamily
                font.pointSize: Kit.control
            }
            PressableButton {
                id: changeEmail
                text: "Change email"
                objectName: "changeEmailButton"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: contentItem.implicitWidth
                implicitHeight: contentItem.implicitHeight
                background: null
                contentItem: Text {
                    text: "Change email"
                    color: Kit.primary
                    font.family: Kit.brandFamily
                    font.pointSize: Kit.control
                    font.underline: true
                }
                onClicked: SignIn.changeEmail()
            }
        }
        KitText {
            objectName: "checkingCodeText"
            visible: Account.isBusy
            anchors.verticalCenter: headerRow.verticalCenter
            text: "Checking code\u2026"
            color: Kit.secondary
            font.family: Kit.brandFamily
            font.pointSize: Kit.control
        }
    }

    Item {
        id: digits
        objectName: "codeDigits"
        width: parent.width
        height: 50
        opacity: Account.isBusy ? 0.55 : 1
        readonly property int highlighted: SignIn.highlightedBox(SignIn.code.length, field.activeFocus)

        Row {
            spacing: 8
            Accessible.ignored: true
            Repeater {
                model: 6
                Rectangle {
                    id: codeBox
                    required property int index
                    objectName: "codeBox" + codeBox.index
                    width: (digits.width - 5 * 8) / 6
                    height: 50
                    radius: 12
                    color: Qt.rgba(1, 1, 1, 0.045)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, digits.highlighted === codeBox.index ? 0.35 : 0.13)
                    KitText {
                        objectName: "codeDigit" + codeBox.index
                        anchors.centerIn: parent
                        text: SignIn.code.length > codeBox.index ? SignIn.code.charAt(codeBox.index) : ""
                        color: Kit.primary
                        font.family: Kit.brandFamily
                        font.pointSize: Kit.title3
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
        TextInput {
            id: field
            objectName: "codeField"
            anchors.fill: parent
            opacity: 0.03
            color: "transparent"
            selectionColor: "transparent"
            selectedTextColor: "transparent"
            cursorVisible: false
            enabled: !Account.isBusy
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
            Accessible.name: "6-digit code"
            onTextEdited: {
                SignIn.editCode(text)
                if (text !== SignIn.code) text = SignIn.code
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: field.forceActiveFocus()
        }
    }

    PressableButton {
        id: resend
        text: SignIn.resendTitle
        objectName: "resendButton"
        anchors.horizontalCenter: parent.horizontalCenter
        enabled: SignIn.resendEnabled
        implicitWidth: contentItem.implicitWidth
        implicitHeight: contentItem.implicitHeight
        background: null
        contentItem: Text {
            objectName: "resendText"
            text: SignIn.resendTitle
            color: resend.enabled ? Kit.primary : Kit.tertiary
            font.underline: resend.enabled
            font.family: Kit.brandFamily
            font.pointSize: Kit.control
        }
        onClicked: {
            field.text = ""
            SignIn.resendCode()
        }
        Timer {
            interval: 1000
            repeat: true
            running: true
            onTriggered: SignIn.tick()
        }
    }
}
