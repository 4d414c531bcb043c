import QtQuick
import QtQuick.Controls.Basic

// The second step of e-mail sign-in: six boxes over a hidden field that takes the code, which
// submits itself once complete; the address it went to, and resending after the countdown.
Column {
    id: entry
    objectName: "emailCodeEntry"
    spacing: 12
    Component.onCompleted: {
        signIn.resetCode()
        field.forceActiveFocus()
    }
    Connections {
        target: signIn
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
            opacity: account.isBusy ? 0 : 1
            enabled: !account.isBusy
            KitText {
                id: headerText
                objectName: "codeHeaderText"
                width: Math.min(implicitWidth, parent.width - changeEmail.width - 4)
                anchors.verticalCenter: parent.verticalCenter
                text: signIn.codeHeader
                color: kit.secondary
                wrapMode: Text.Wrap
                font.family: kit.brandFamily
                font.pointSize: kit.pt(13)
            }
            PressableButton {
                id: changeEmail
                text: "Change email"
                objectName: "changeEmailButton"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: changeText.implicitWidth
                implicitHeight: changeText.implicitHeight
                background: null
                contentItem: Text {
                    id: changeText
                    text: "Change email"
                    color: kit.primary
                    font.family: kit.brandFamily
                    font.pointSize: kit.pt(13)
                    font.underline: true
                }
                onClicked: signIn.changeEmail()
            }
        }
        KitText {
            objectName: "checkingCodeText"
            visible: account.isBusy
            anchors.verticalCenter: headerRow.verticalCenter
            text: "Checking code\u2026"
            color: kit.secondary
            font.family: kit.brandFamily
            font.pointSize: kit.pt(13)
        }
    }

    Item {
        id: digits
        objectName: "codeDigits"
        width: parent.width
        height: 50
        opacity: account.isBusy ? 0.55 : 1
        readonly property int highlighted: signIn.highlightedBox(signIn.code.length, field.activeFocus)

        Row {
            spacing: 8
            Accessible.ignored: true
            Repeater {
                model: 6
                Rectangle {
                    objectName: "codeBox" + index
                    width: (digits.width - 5 * 8) / 6
                    height: 50
                    radius: 12
                    color: Qt.rgba(1, 1, 1, 0.045)
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, digits.highlighted === index ? 0.35 : 0.13)
                    KitText {
                        objectName: "codeDigit" + index
                        anchors.centerIn: parent
                        text: signIn.code.length > index ? signIn.code.charAt(index) : ""
                        color: kit.primary
                        font.family: kit.brandFamily
                        font.pointSize: kit.pt(20)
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
            enabled: !account.isBusy
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
            Accessible.name: "6-digit code"
            onTextEdited: {
                signIn.editCode(text)
                if (text !== signIn.code) text = signIn.code
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: field.forceActiveFocus()
        }
    }

    PressableButton {
        id: resend
        text: signIn.resendTitle
        objectName: "resendButton"
        anchors.horizontalCenter: parent.horizontalCenter
        enabled: signIn.resendEnabled
        implicitWidth: resendText.implicitWidth
        implicitHeight: resendText.implicitHeight
        background: null
        contentItem: Text {
            id: resendText
            objectName: "resendText"
            text: signIn.resendTitle
            color: resend.enabled ? kit.primary : kit.tertiary
            font.underline: resend.enabled
            font.family: kit.brandFamily
            font.pointSize: kit.pt(13)
        }
        onClicked: {
            field.text = ""
            signIn.resendCode()
        }
        Timer {
            interval: 1000
            repeat: true
            running: true
            onTriggered: signIn.tick()
        }
    }
}
