import QtQuick
import kv.interface

// The brand mark beside the product name in the brand typeface.
Row {
    id: wordmark
    property real markSize: 17
    property real fontSize: 16
    spacing: markSize * 0.5
    Accessible.name: "Kestrelvane"
    Accessible.role: Accessible.StaticText

    BrandMark {
        anchors.verticalCenter: parent.verticalCenter
        size: wordmark.markSize
        color: Kit.primary
    }
    KitText {
        Accessible.ignored: true  // the control carries the name
        objectName: "wordmarkText"
        anchors.verticalCenter: parent.verticalCenter
        text: "Kestrelvane"
        color: Kit.primary
        font.family: Kit.brandFamily
        font.pointSize: Kit.pt(wordmark.fontSize)
        font.weight: Font.DemiBold
        font.letterSpacing: -0.2
    }
}
