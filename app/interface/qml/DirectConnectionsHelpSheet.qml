pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls
import QtQuick.Templates as T
import kv.interface

// The sheet "Where direct connections don't work": which networks let a viewer reach this
// machine directly and which usually do not, and the relay. A fixed 520 × 560 whatever the
// window's size; "Done" (also the Return key) and Escape close it, and the focus goes back to
// `opener`. The arrows, Page Up and Page Down, Home and End scroll it.
Dialog {
    id: sheet
    objectName: "helpSheet"
    // A dialog named by its title, which the sheet draws in its own header.
    title: "Where direct connections don't work"
    header: null
    footer: null
    // The control the focus goes back to on closing: marked when the keyboard closed the sheet.
    property Item opener: null
    property bool closedByKeyboard: false
    function closeBy(keyboard: bool) {
        sheet.closedByKeyboard = keyboard
        sheet.close()
    }
    onOpened: sheet.closedByKeyboard = false
    // Tab and Shift+Tab keep to the sheet's controls, and the one they reach shows the ring, also
    // when it is the one that had the focus.
    function tabFrom(forward: bool) {
        const from = sheet.contentItem.Window.activeFocusItem
        let next = from ? from.nextItemInFocusChain(forward) as T.Control : null
        let up = next
        while (up && up !== sheet.contentItem) up = up.parent
        if (!up) next = done
        const reason = forward ? Qt.TabFocusReason : Qt.BacktabFocusReason
        next.forceActiveFocus(reason)
        next.focusReason = reason
    }
    onClosed: {
        if (sheet.opener && sheet.opener.visible) {
            sheet.opener.forceActiveFocus(sheet.closedByKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
        }
    }
    width: Network.helpWidth
    height: Network.helpHeight
    x: Math.round(((parent ? parent.width : width) - width) / 2)
    y: Math.round(((parent ? parent.height : height) - height) / 2)
    modal: true
    focus: true
    padding: 22
    closePolicy: Popup.NoAutoClose
    background: Rectangle { color: Kit.canvas; border.width: 1; border.color: Kit.line; radius: 10 }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }

    Item {
        anchors.fill: parent
        focus: true
        Keys.onReturnPressed: sheet.closeBy(true)
        Keys.onEnterPressed: sheet.closeBy(true)
        Keys.onEscapePressed: sheet.closeBy(true)
        Keys.onTabPressed: sheet.tabFrom(true)
        Keys.onBacktabPressed: sheet.tabFrom(false)
        Keys.onUpPressed: scroller.scrollBy(-scroller.lineStep)
        Keys.onDownPressed: scroller.scrollBy(scroller.lineStep)
        Keys.onPressed: (event) => {
            const page = scroller.height - scroller.lineStep
            if (event.key === Qt.Key_PageDown) scroller.scrollBy(page)
            else if (event.key === Qt.Key_PageUp) scroller.scrollBy(-page)
            else if (event.key === Qt.Key_End) scroller.scrollBy(scroller.contentHeight)
            else if (event.key === Qt.Key_Home) scroller.scrollBy(-scroller.contentHeight)
            else return
            event.accepted = true
        }

        Item {
            id: header
            width: parent.width
            height: Math.max(titleText.implicitHeight, done.implicitHeight)
            KitText {
                id: titleText
                objectName: "helpSheetTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.title
                color: Kit.primary
                font.pointSize: Kit.headline
                font.weight: Font.DemiBold
            }
            CapsuleButton {
                id: done
                objectName: "helpSheetDone"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                kind: "filled"
                capsuleHeight: 26
                text: "Done"
                onClicked: sheet.closeBy(done.visualFocus)
            }
        }
        Flickable {
            id: scroller
            objectName: "helpSheetScroll"
            anchors.top: header.bottom
            anchors.topMargin: 12
            anchors.bottom: parent.bottom
            width: parent.width
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            readonly property real lineStep: 40
            function scrollBy(distance: real) {
                scroller.contentY = Math.max(0, Math.min(scroller.contentY + distance, scroller.contentHeight - scroller.height))
            }

            Column {
                id: body
                width: scroller.width - 12
                KitText {
                    objectName: "helpSheetIntro"
                    width: parent.width
                    text: Network.helpIntro
                    textFormat: Text.PlainText
                    color: Kit.secondary
                    wrapMode: Text.Wrap
                    font.pointSize: Kit.control
                }
                SectionLabel { topPadding: 18; bottomPadding: 8; text: "Usually doesn't work" }
                GuideCard { objectName: "helpSheetFails"; width: parent.width; cases: Network.helpFails }
                SectionLabel { topPadding: 18; bottomPadding: 8; text: "Usually works" }
                GuideCard { objectName: "helpSheetWorks"; width: parent.width; cases: Network.helpWorks }
                KitText {
                    objectName: "helpSheetRelayNote"
                    width: parent.width
                    topPadding: 12
                    text: Network.helpRelayNote
                    textFormat: Text.PlainText
                    color: Kit.tertiary
                    wrapMode: Text.Wrap
                    font.pointSize: Kit.caption1
                }
            }
        }
    }

    component GuideCard: Item {
        id: card
        property var cases: []
        implicitHeight: rows.implicitHeight
        CardBackground { anchors.fill: parent }
        Column {
            id: rows
            width: parent.width
            Repeater {
                model: card.cases
                Column {
                    id: helpRow
                    required property var modelData
                    width: rows.width
                    Item {
                        width: parent.width
                        height: Math.max(symbol.height + 1, texts.implicitHeight) + 24
                        Item {
                            x: 12
                            y: 13
                            width: 20
                            height: symbol.height
                            SymbolImage {
                                id: symbol
                                anchors.horizontalCenter: parent.horizontalCenter
                                name: helpRow.modelData.symbol
                                tint: Kit.secondary
                                size: 14
                            }
                        }
                        Column {
                            id: texts
                            x: 44
                            y: 12
                            width: parent.width - 56
                            spacing: 2
                            KitText {
                                width: parent.width
                                text: helpRow.modelData.title
                                textFormat: Text.PlainText
                                color: Kit.primary
                                wrapMode: Text.Wrap
                                font.pointSize: Kit.subheadline
                                font.weight: Font.Medium
                            }
                            KitText {
                                width: parent.width
                                text: helpRow.modelData.detail
                                textFormat: Text.PlainText
                                color: Kit.secondary
                                wrapMode: Text.Wrap
                                font.pointSize: Kit.footnote
                            }
                        }
                    }
                    Hairline { width: parent.width; visible: helpRow.modelData.hairlineAfter }
                }
            }
        }
    }
}
