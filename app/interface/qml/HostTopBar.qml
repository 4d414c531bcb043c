import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The strip at the top of every screen: the wordmark, and while signed in the account avatar
// with its popover.
Item {
    id: bar
    objectName: "topBar"
    property bool isAccountOpen: false
    implicitHeight: 12 + 44 + 20

    Item {
        y: 12
        width: parent.width
        height: 44
        Wordmark {
            objectName: "wordmark"
            anchors.verticalCenter: parent.verticalCenter
            markSize: 17
            fontSize: 16
        }
        PressableButton {
            id: accountButton
            objectName: "accountButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: Account.signedIn
            Accessible.name: "Account"
            contentItem: NameInitialsAvatar {
                objectName: "accountAvatar"
                name: Account.avatarName
                size: 28
                ringInset: 3
            }
            onClicked: bar.isAccountOpen = !bar.isAccountOpen

            Popup {
                id: popover
                objectName: "accountPopover"
                visible: bar.isAccountOpen
                y: accountButton.height + 6
                x: accountButton.width - width
                padding: 14
                closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape
                // The popover takes the keyboard's focus while open (Escape closes it) and
                // hands it back to the avatar.
                focus: true
                onOpened: signOutButton.forceActiveFocus(Qt.TabFocusReason)
                onClosed: {
                    bar.isAccountOpen = false
                    if (accountButton.visible) accountButton.forceActiveFocus()
                }
                background: Rectangle {
                    color: Qt.rgba(0.17, 0.17, 0.165, 1)
                    radius: 10
                    border.width: 1
                    border.color: Kit.line
                }
                Column {
                    spacing: 12
                    KitText {
                        objectName: "accountPopoverEmail"
                        text: Account.popoverText
                        color: Kit.secondary
                        font.pointSize: Kit.caption1
                    }
                    CapsuleButton {
                        id: signOutButton
                        objectName: "signOutButton"
                        kind: "outlined"
                        capsuleHeight: 28
                        text: "Sign Out"
                        onClicked: {
                            bar.isAccountOpen = false
                            Account.signOut()
                        }
                    }
                }
            }
        }
    }
}
