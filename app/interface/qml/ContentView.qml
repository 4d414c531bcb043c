import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The main window's content: the top bar over exactly one screen, in a scrolling column of
// bounded width centred in the window.
Rectangle {
    id: content
    objectName: "contentView"
    color: Kit.canvas
    readonly property real columnMaxWidth: Root.columnWidth(Account.signedIn, width, height)

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        clip: true

        // Scrolls so that `item` (inside the column) stands whole in view, with a margin, and
        // does not scroll when it already does. The columns around it lay out first, so what
        // came in the same change (a panel above it) is counted.
        function reveal(item) {
            if (!item || !item.visible) return
            const around = []
            let up = item.parent
            while (up && up !== column) {
                if (typeof up.forceLayout === "function") around.push(up)
                up = up.parent
            }
            if (!up) return
            for (const positioner of around) positioner.forceLayout()
            column.forceLayout()
            const margin = 12
            const top = item.mapToItem(column, 0, 0).y - margin
            const bottom = top + item.height + 2 * margin
            let target = contentY
            if (bottom > contentY + height) target = bottom - height
            if (top < target) target = top
            contentY = Math.max(0, Math.min(target, contentHeight - height))
        }

        Column {
            id: column
            objectName: "contentColumn"
            x: (scroller.width - width) / 2
            width: Math.min(content.columnMaxWidth, scroller.width - 48)
            spacing: 0
            height: Math.max(implicitHeight, scroller.height)

            HostTopBar { id: topBar; width: parent.width }
            Loader {
                id: screenLoader
                objectName: "screenLoader"
                width: parent.width
                sourceComponent: Root.screen === "updateRequired" ? updateRequired
                               : Root.screen === "signedIn" ? signedIn : signedOut
                // A new screen opens at the top, whatever the focus did as it came; one that
                // replaced another (signed in, signed out) gives the focus to its first control.
                property bool replaces: false
                onLoaded: {
                    revealAgain.stop()
                    scroller.contentY = 0
                    if (screenLoader.replaces) firstControl.give(screenLoader.item)
                    screenLoader.replaces = true
                }
            }
        }
    }

    // The focused control is scrolled into view, whatever moved the focus there (the keyboard,
    // a control handing it on as it hides): at once, and again once the change that moved it is
    // through (a panel shown above it in the same turn).
    Connections {
        target: content.Window.window
        function onActiveFocusItemChanged() {
            scroller.reveal(content.Window.activeFocusItem)
            revealAgain.restart()
        }
    }
    FirstControlFocus { id: firstControl }
    Timer {
        id: revealAgain
        interval: 0
        onTriggered: scroller.reveal(content.Window.activeFocusItem)
    }
    function reveal(item) { scroller.reveal(item) }
    // The signed-out screen asks for its sharing panel to be seen.
    Connections {
        target: screenLoader.item as SignedOutScreen
        function onRevealRequested(item) { scroller.reveal(item) }
    }

    Component { id: updateRequired; UpdateRequiredView {} }
    Component { id: signedIn; SignedInScreen {} }
    Component { id: signedOut; SignedOutScreen {} }
}
