import QtQuick
import QtQuick.Controls.Basic

// The main window's content: the top bar over exactly one screen, in a scrolling column of
// bounded width centred in the window.
Rectangle {
    id: content
    objectName: "contentView"
    color: kit.canvas
    readonly property real columnMaxWidth: root.columnWidth(account.signedIn, width, height)

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            objectName: "contentColumn"
            x: (scroller.width - width) / 2
            width: Math.min(content.columnMaxWidth, scroller.width - 48)
            spacing: 0
            height: Math.max(implicitHeight, scroller.height)

            HostTopBar { id: topBar; width: parent.width }
            Loader {
                objectName: "screenLoader"
                width: parent.width
                sourceComponent: root.screen === "updateRequired" ? updateRequired
                               : root.screen === "signedIn" ? signedIn : signedOut
            }
        }
    }

    Component { id: updateRequired; UpdateRequiredView {} }
    Component { id: signedIn; SignedInScreen {} }
    Component { id: signedOut; SignedOutScreen {} }
}
