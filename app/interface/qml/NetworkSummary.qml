pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Window
import kv.interface

// One device's network: a coloured dot with the verdict, the explanation, and four facts.
// `look` is a summary map of the network view model.
Column {
    id: summary
    property var look: ({})
    property string namePrefix: "networkMine"
    padding: 16
    spacing: 0

    Item {
        width: summary.width - 32
        height: title.implicitHeight
        Rectangle {
            objectName: summary.namePrefix + "Dot"
            width: 7
            height: 7
            radius: 3.5
            y: title.baselineOffset - 4.5 - 3.5
            color: summary.look.dot || Kit.secondary
        }
        KitText {
            id: title
            objectName: summary.namePrefix + "Title"
            x: 15
            width: parent.width - 15 - (connected.visible ? connected.implicitWidth + 8 : 0)
            text: summary.look.title || ""
            textFormat: Text.PlainText
            color: Kit.primary
            elide: Text.ElideRight
            font.pointSize: Kit.callout
            font.weight: Font.DemiBold
        }
        KitText {
            id: connected
            objectName: summary.namePrefix + "Connected"
            anchors.right: parent.right
            anchors.baseline: title.baseline
            visible: (summary.look.connectedText || "") !== ""
            text: summary.look.connectedText || ""
            color: Kit.tertiary
            font.pointSize: Kit.caption1
        }
    }
    KitText {
        objectName: summary.namePrefix + "Detail"
        x: 15
        width: summary.width - 32 - 15
        topPadding: 3
        text: summary.look.detail || ""
        textFormat: Text.PlainText
        color: Kit.secondary
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.ceil(fontMetrics.height + 1.5)
        font.pointSize: Kit.footnote
        FontMetrics { id: fontMetrics; font.pointSize: Kit.footnote }
    }
    Item { width: 1; height: 12 }
    Rectangle {
        x: 15
        width: summary.width - 32 - 15
        height: strip.implicitHeight + 18
        radius: 9
        color: Kit.tile
        Row {
            id: strip
            x: 12
            y: 9
            width: parent.width - 24
            readonly property var facts: summary.look.facts || []
            Repeater {
                model: strip.facts
                Row {
                    id: fact
                    required property var modelData
                    required property int index
                    width: strip.width / Math.max(1, strip.facts.length) + (fact.modelData.dividerBefore ? 0 : 0)
                    spacing: 0
                    Item {
                        id: divider
                        visible: fact.modelData.dividerBefore
                        width: visible ? 24.5 : 0
                        height: Math.max(26, factTexts.height)
                        Rectangle {
                            objectName: summary.namePrefix + "Divider" + fact.index
                            x: 12
                            width: 1 / Screen.devicePixelRatio
                            height: parent.height
                            color: Kit.line
                        }
                    }
                    // A value too long for its share of the strip wraps inside it.
                    Column {
                        id: factTexts
                        width: fact.width - divider.width - 4
                        spacing: 2
                        KitText {
                            objectName: summary.namePrefix + "FactLabel" + fact.index
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: fact.modelData.label
                            color: Kit.tertiary
                            font.pointSize: Kit.caption3
                        }
                        KitText {
                            objectName: summary.namePrefix + "FactValue" + fact.index
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: fact.modelData.value
                            color: fact.modelData.color
                            font.pointSize: Kit.footnote
                            font.weight: Font.Medium
                        }
                    }
                }
            }
        }
    }
}
