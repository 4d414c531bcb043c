import QtQuick
import QtQuick.Controls.Basic

// The window's menu, on a right click anywhere in the window: it opens the menu-bar panel, the
// way to it on desktops without a tray.
Item {
    anchors.fill: parent
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: windowMenu.popup()
    }
    Menu {
        id: windowMenu
        objectName: "windowMenu"
        MenuItem {
            objectName: "windowMenuPanelItem"
            text: "Show Menu Bar Panel"
            onTriggered: root.openMenuBarPanel()
        }
    }
}
