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
    // Drawn in the window's dark look, as its other pop-ups are.
    component WindowMenuItem: MenuItem {
        id: entry
        contentItem: Text {
            text: entry.text
            font: entry.font
            color: entry.enabled ? Kit.primary : Kit.tertiary
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 200
            implicitHeight: 32
            radius: 4
            color: entry.highlighted ? Qt.rgba(1, 1, 1, 0.1) : "transparent"
        }
    }
    Menu {
        id: windowMenu
        objectName: "windowMenu"
        font.pointSize: Kit.control
        padding: 4
        background: Rectangle {
            implicitWidth: 200
            color: Qt.rgba(0.17, 0.17, 0.165, 1)
            radius: 8
            border.width: 1
            border.color: Kit.line
        }
        WindowMenuItem {
            objectName: "windowMenuPanelItem"
            text: "Show Menu Bar Panel"
            onTriggered: Root.openMenuBarPanel()
        }
        WindowMenuItem {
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
