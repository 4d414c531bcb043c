import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import kv.interface

// The screen below the top bar while nobody is signed in: the illustration beside or above the
// introduction, the error slot, the sign-in buttons or the e-mail steps in their place, the
// legal line, "Create an invitation" for sharing without an account, and the sharing panel
// while hosting. Laid out from the window's size; its parts rise into place once when shown.
Item {
    id: screen
    objectName: "signedOutScreen"
    readonly property var layout: SignIn.layout(Window.width, Window.height)
    readonly property bool sideBySide: layout.sideBySide
    readonly property string page: SignIn.page
    // Below the top bar (12 + 44 + 20) the screen takes the rest of the window.
    readonly property real available: Math.max(0, Window.height - 76)
    property bool revealed: false
    // Asks the window to scroll `item` into view (the sharing panel as it comes and grows).
    signal revealRequested(Item item)
    implicitHeight: Math.max(main.height + 24, available)
    Component.onCompleted: {
        SignIn.reset()
        revealed = true
    }

    Item {
        id: main
        objectName: "signedOutMain"
        width: parent.width
        height: screen.sideBySide ? Math.max(content.height, 1)
                                  : (hero.visible ? hero.height + 26 : 0) + content.height
        // The free height is shared above and below, with at least 24 below.
        y: Math.max(0, (screen.available - 24 - height) / 2)

        Reveal {
            id: hero
            objectName: "signedOutHero"
            revealed: screen.revealed
            delay: 0
            visible: screen.sideBySide || screen.layout.heroHeight > 0
            width: screen.sideBySide ? main.width - 48 - 380 : main.width
            height: screen.sideBySide ? content.height : screen.layout.heroHeight
            DesktopHero { width: hero.width; height: hero.height }
        }

        Column {
            id: content
            objectName: "signedOutColumn"
            x: screen.sideBySide ? main.width - width : 0
            y: screen.sideBySide ? 0 : (hero.visible ? hero.height + 26 : 0)
            width: screen.sideBySide ? screen.layout.columnWidth : main.width
            spacing: 0

            Reveal {
                objectName: "signedOutTitleBlock"
                width: parent.width
                revealed: screen.revealed
                delay: 0.06
                Column {
                    width: parent.width
                    spacing: 12
                    KitText {
                        objectName: "signedOutKicker"
                        text: "REMOTE DESKTOP FOR MAC"
                        color: Kit.tertiary
                        font.family: "DejaVu Sans Mono"
                        font.pointSize: Kit.caption3
                        font.weight: Font.Medium
                        font.letterSpacing: 1.8
                    }
                    KitText {
                        objectName: "signedOutHeadline"
                        width: parent.width
                        textFormat: Text.StyledText
                        text: "Your Mac.<br><font color=\"" + Kit.tertiary + "\">Zero distance.</font>"
                        color: Kit.primary
                        wrapMode: Text.Wrap
                        lineHeightMode: Text.FixedHeight
                        lineHeight: 42
                        font.family: Kit.brandFamily
                        font.pointSize: Kit.display
                        font.weight: Font.DemiBold
                        font.letterSpacing: -0.8
                    }
                    KitText {
                        objectName: "signedOutIntro"
                        width: parent.width
                        topPadding: 2
                        text: "Sign in with the same account as on your iPhone or iPad. This Mac then shows up there, ready to connect at home or over the internet."
                        color: Kit.secondary
                        wrapMode: Text.Wrap
                        lineHeightMode: Text.FixedHeight
                        lineHeight: 21
                        font.family: Kit.brandFamily
                        font.pointSize: Kit.callout
                    }
                }
            }

            // Always at least 44 high, so an error coming or going does not move the buttons.
            Item {
                objectName: "signedOutErrorSlot"
                width: parent.width
                height: Math.max(44, error.visible ? error.implicitHeight : 0)
                ErrorLine {
                    id: error
                    objectName: "signedOutError"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    visible: SignIn.errorText !== ""
                    text: SignIn.errorText
                }
            }

            Reveal {
                objectName: "signInArea"
                width: parent.width
                revealed: screen.revealed
                delay: 0.12
                Item {
                    width: parent.width
                    // Never lower than the buttons page (3 × 50 + 2 × 10), so the rows below
                    // stay put when a shorter e-mail step takes its place.
                    height: Math.max(170, pageLoader.height) + 14 + legal.height
                    Column {
                        width: parent.width
                        Loader {
                            id: pageLoader
                            objectName: "signInPage"
                            width: parent.width
                            sourceComponent: screen.page === "emailCode" ? codePage
                                           : screen.page === "emailAddress" ? addressPage : buttonsPage
                            // Back from the e-mail steps, the first sign-in button takes the
                            // focus (the e-mail steps give it to their field themselves).
                            property bool replaces: false
                            onLoaded: {
                                fade.restart()
                                if (pageLoader.replaces && screen.page === "buttons") firstButton.give(pageLoader.item)
                                pageLoader.replaces = true
                            }
                            FirstControlFocus { id: firstButton }
                            NumberAnimation {
                                id: fade
                                target: pageLoader
                                property: "opacity"
                                from: 0
                                to: 1
                                duration: 200
                                easing.type: Easing.InOutQuad
                            }
                        }
                        Item { width: 1; height: Math.max(0, 170 - pageLoader.height) + 14 }
                        LinkedText {
                            id: legal
                            objectName: "legalText"
                            width: parent.width
                            styledText: SignIn.legalText
                            color: Kit.tertiary
                            linkColor: Kit.secondary
                            wrapMode: TextEdit.Wrap
                            horizontalAlignment: TextEdit.AlignHCenter
                            font.family: Kit.brandFamily
                            font.pointSize: Kit.caption1
                            onLinkChosen: (link) => SignIn.openLink(link)
                        }
                    }
                }
            }

            Reveal {
                objectName: "noAccountReveal"
                width: parent.width
                revealed: screen.revealed
                delay: 0.18
                Item {
                    width: parent.width
                    // Its height is the link's, so the row hiding moves nothing below it.
                    height: 20 + createLink.implicitHeight
                    Row {
                        id: noAccount
                        objectName: "noAccountRow"
                        y: 20
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 5
                        opacity: SignIn.noAccountOpacity
                        // Hidden, not only transparent: out of the Tab chain and of what a screen
                        // reader reads; hidden first, so its link hands its focus on.
                        visible: opacity > 0
                        enabled: visible
                        KitText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "No account?"
                            color: Kit.tertiary
                            font.family: Kit.brandFamily
                            font.pointSize: Kit.control
                        }
                        PressableButton {
                            id: createLink
                            objectName: "createInvitationButton"
                            // Its place is taken by the sharing panel: the focus goes to the
                            // panel's control ("Stop", then "Copy link" as the invitation comes).
                            focusSuccessor: sharingPanel.focusTaker
                            text: "Create an invitation"
                            Accessible.role: Accessible.Link
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: contentItem.implicitWidth
                            implicitHeight: contentItem.implicitHeight
                            background: null
                            contentItem: Text {
                                text: "Create an invitation"
                                color: Kit.secondary
                                font.family: Kit.brandFamily
                                font.pointSize: Kit.control
                                font.underline: true
                            }
                            onClicked: SignIn.createInvitation()
                        }
                        KitText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "for any device."
                            color: Kit.tertiary
                            font.family: Kit.brandFamily
                            font.pointSize: Kit.control
                        }
                    }
                }
            }

            // The sharing panel (invitation QR code, pairing request, progress) while a request,
            // an invitation or hosting is pending; it has no entrance of its own.
            Item {
                id: sharingSlot
                objectName: "sharingPanelSlot"
                width: parent.width
                visible: SignIn.showsSharingPanel
                height: visible ? 16 + sharingPanel.height : 0
                // The panel (the invitation's code) is scrolled into view as it comes and grows.
                onHeightChanged: if (visible && height > 16) bringIntoView.restart()
                Timer {
                    id: bringIntoView
                    interval: 0
                    onTriggered: if (sharingSlot.visible) screen.revealRequested(sharingSlot)
                }
                // Built with the screen, so the focus its controls held can go on as they go.
                SharingPanel {
                    id: sharingPanel
                    y: 16
                    width: parent.width
                    // With the panel gone the focus goes back to "Create an invitation".
                    successor: createLink
                }
            }
        }
    }

    Component { id: buttonsPage; SignInButtons {} }
    Component { id: addressPage; EmailAddressEntry {} }
    Component { id: codePage; EmailCodeEntry {} }
}
