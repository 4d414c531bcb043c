import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The window's menu, on a right click anywhere in the window: it opens the menu-bar panel, the
// way to it on desktops without a tray, and checks for updates as the tray's menu does.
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
            onTriggered: Root.openMenuBarPanel()
        }
        MenuItem {
            objectName: "windowMenuUpdatesItem"
            text: "Check for Updates\u2026"
            // Without an update feed there is no such item at all.
            visible: Updater.hasController
            height: visible ? implicitHeight : 0
            enabled: Updater.canCheck
            onTriggered: Updater.checkForUpdates()
        }
    }
}
