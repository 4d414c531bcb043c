import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Window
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
            onClicked: {
                popover.marksFocus = accountButton.visualFocus
                bar.isAccountOpen = !bar.isAccountOpen
            }

            Dialog {
                id: popover
                objectName: "accountPopover"
                // A dialog named after the button that opens it; its title is not drawn.
                title: "Account"
                header: null
                footer: null
                visible: bar.isAccountOpen
                y: accountButton.height + 6
                // Its right edge under the avatar's; where that would take it past the window's
                // margin (the content column's own), the popover is moved in, never resized: its
                // width comes from its contents and the window alone, never from its place.
                x: accountButton.width - width
                margins: 24
                readonly property real widest: accountButton.Window.width - leftMargin - rightMargin
                padding: 14
                closePolicy: Popup.CloseOnPressOutsideParent
                // The popover takes the keyboard's focus while open and hands it back to the
                // avatar on closing, marked only when the keyboard moved it: opened with Enter or
                // Space, "Sign Out" shows the ring, and closed with Escape, the avatar does; opened
                // or closed with the mouse, neither does.
                property bool marksFocus: false
                function giveFocus(control: T.Control) {
                    const reason = marksFocus ? Qt.TabFocusReason : Qt.OtherFocusReason
                    control.forceActiveFocus(reason)
                    // "Sign Out" keeps the popover's focus between openings, and with it the
                    // reason it had, unless told.
                    control.focusReason = reason
                    marksFocus = false
                }
                function tabFrom(forward: bool) {
                    const from = popover.contentItem.Window.activeFocusItem
                    let next = from ? from.nextItemInFocusChain(forward) as T.Control : null
                    let up = next
                    while (up && up !== popover.contentItem) up = up.parent
                    marksFocus = true
                    giveFocus(up ? next : signOutButton)
                }
                focus: true
                onOpened: giveFocus(signOutButton)
                onClosed: {
                    bar.isAccountOpen = false
                    if (accountButton.visible) giveFocus(accountButton)
                }
                background: Rectangle {
                    color: Qt.rgba(0.17, 0.17, 0.165, 1)
                    radius: 10
                    border.width: 1
                    border.color: Kit.line
                }
                Column {
                    spacing: 12
                    Keys.onEscapePressed: {
                        popover.marksFocus = true
                        bar.isAccountOpen = false
                    }
                    // Tab and Shift+Tab keep to the popover's controls, and the one they reach
                    // shows the ring, even one that had the focus unmarked from a click.
                    Keys.onTabPressed: popover.tabFrom(true)
                    Keys.onBacktabPressed: popover.tabFrom(false)
                    // No wider than the window lets the popover be.
                    AddressText {
                        objectName: "accountPopoverEmail"
                        width: Math.min(implicitWidth, popover.widest - popover.leftPadding - popover.rightPadding)
                        text: Account.popoverText
                        address: Account.email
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
