import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import kv.interface

// The permission guide's panel: where to turn the permission on, its state, and the program's
// icon to drag into the permission list. Every text comes from the guide model.
Window {
    id: guideWindow
    objectName: "permissionGuide"
    title: "Kestrelvane"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 540
    height: 120
    color: "transparent"

    Rectangle {
        id: panelBody
        anchors.fill: parent
        radius: 22
        color: Qt.rgba(0.16, 0.16, 0.155, 0.96)
        border.width: 1
        border.color: Qt.rgba(0.93, 0.93, 0.93, 0.1)
        focus: true
        Keys.onEscapePressed: Guide.close()

        Row {
            x: 20
            width: parent.width - 40
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16

            // The installed program, to drag into the list; the generic application icon without one.
            Item {
                id: icon
                objectName: "guideIcon"
                width: 56
                height: 56
                anchors.verticalCenter: parent.verticalCenter
                BrandMark {
                    visible: Guide.hasApp
                    anchors.centerIn: parent
                    size: 40
                    color: Kit.primary
                }
                SymbolImage {
                    objectName: "guideGenericIcon"
                    visible: !Guide.hasApp
                    anchors.fill: parent
                    name: "macwindow"
                    tint: Kit.secondary
                    size: 56
                }
                Drag.dragType: Drag.Automatic
                Drag.supportedActions: Qt.CopyAction | Qt.LinkAction
                Drag.mimeData: { "text/uri-list": Guide.appUrl }
                Drag.onDragStarted: Guide.setDragging(true)
                Drag.onDragFinished: Guide.setDragging(false)
                MouseArea {
                    objectName: "guideDragArea"
                    anchors.fill: parent
                    enabled: Guide.hasApp
                    cursorShape: Qt.OpenHandCursor
                    hoverEnabled: true
                    ToolTip.visible: containsMouse && Guide.hasApp && !drag.active
                    ToolTip.text: "Drag Kestrelvane.app into the permission list"
                    drag.target: icon
                    onPressed: icon.grabToImage(function(result) { icon.Drag.imageSource = result.url })
                    drag.onActiveChanged: if (drag.active && Guide.canDrag()) icon.Drag.active = true
                    onReleased: { icon.Drag.active = false; icon.x = 0; icon.y = 0 }
                }
                Accessible.role: Accessible.Graphic
                Accessible.name: Guide.hasApp ? "Kestrelvane application. Drag into the System Settings permission list." : ""
            }

            Column {
                width: parent.width - 56 - 23 - 10 - 3 * 16 - 16
                spacing: 5
                anchors.verticalCenter: parent.verticalCenter
                KitText {
                    objectName: "guideTitle"
                    text: Guide.title
                    color: Kit.primary
                    font.pointSize: Kit.headline
                    font.weight: Font.DemiBold
                }
                KitText {
                    objectName: "guideSubtitle"
                    width: parent.width
                    text: Guide.subtitle
                    color: Kit.secondary
                    font.pointSize: Kit.caption1
                    wrapMode: Text.WordWrap
                }
                PressableButton {
                    id: openApplications
                    objectName: "guideOpenApplications"
                    visible: Guide.showsOpenApplications
                    text: "Open Applications"
                    Accessible.role: Accessible.Link
                    focusRadius: 2
                    contentItem: Text {
                        text: openApplications.text
                        color: Qt.rgba(0.4, 0.64, 1, 1)
                        font.pointSize: Kit.caption1
                    }
                    onClicked: Guide.openApplicationsFolder()
                }
            }

            SymbolImage {
                objectName: "guideStateSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: Guide.stateSymbol
                tint: Qt.rgba(0.4, 0.85, 0.78, 1)
                size: 23
            }

            PressableButton {
                objectName: "guideDismissButton"
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                height: 22
                text: "Dismiss permission guide"
                focusRadius: 11
                contentItem: Item {
                    SymbolImage { anchors.centerIn: parent; name: "xmark"; tint: Kit.secondary; size: 10 }
                }
                onClicked: Guide.close()
            }
        }
    }
}
