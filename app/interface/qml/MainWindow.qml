import QtQuick
import QtQuick.Window

Window {
    id: window
    objectName: "mainWindow"
    title: "Kestrelvane"
    width: 600
    height: 760
    minimumWidth: 520
    minimumHeight: 600
    color: kit.canvas

    ContentView { anchors.fill: parent }
    WindowMenu {}
}
