import QtQuick
import QtQuick.Window
import kv.interface

Window {
    id: window
    objectName: "mainWindow"
    title: "Kestrelvane"
    width: 600
    height: 760
    minimumWidth: 520
    minimumHeight: 600
    color: Kit.canvas

    ContentView { id: contentView; anchors.fill: parent }
    // Scrolls the window's column so that `item` stands whole in view.
    function reveal(item) { contentView.reveal(item) }
    WindowMenu {}
}
