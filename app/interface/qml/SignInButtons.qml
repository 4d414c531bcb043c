import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The three ways to sign in; dimmed and disabled while a sign-in runs, with a progress
// indicator under the last button.
Item {
    id: page
    objectName: "signInButtons"
    implicitHeight: buttons.implicitHeight
    opacity: SignIn.buttonsOpacity
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    Column {
        id: buttons
        width: parent.width
        spacing: 10
        enabled: !Account.isBusy

        PressableButton {
            objectName: "appleButton"
            width: parent.width
            Accessible.name: "Continue with Apple"
            background: Rectangle { radius: 12; color: "white" }
            contentItem: SignInButtonLabel {
                title: "Continue with Apple"
                color: "black"
                logo: Component {
                    SymbolImage { name: "apple.logo"; tint: "black"; size: 18; height: 21; y: -1 }
                }
            }
            onClicked: SignIn.signInWithApple()
        }
        PressableButton {
            objectName: "googleButton"
            width: parent.width
            Accessible.name: "Continue with Google"
            background: Rectangle {
                radius: 12
                color: Qt.rgba(1, 1, 1, 0.045)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.13)
            }
            contentItem: SignInButtonLabel {
                title: "Continue with Google"
                logo: Component { GoogleLogo { size: 18 } }
            }
            onClicked: SignIn.signInWithGoogle()
        }
        PressableButton {
            objectName: "emailButton"
            width: parent.width
            Accessible.name: "Continue with Email"
            background: Rectangle {
                radius: 12
                color: Qt.rgba(1, 1, 1, 0.045)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.13)
            }
            contentItem: SignInButtonLabel {
                title: "Continue with Email"
                logo: Component { SymbolImage { name: "envelope"; tint: Kit.primary; size: 18 } }
            }
            onClicked: SignIn.openEmail()
        }
    }
    BusyIndicator {
        Accessible.ignored: true  // the text beside it says what is under way
        objectName: "signInProgress"
        visible: Account.isBusy
        running: visible
        width: 18
        height: 18
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: -28
    }
}
