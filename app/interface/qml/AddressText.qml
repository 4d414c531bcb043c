import QtQuick
import kv.interface

// A line of text holding an e-mail address that keeps to the width it is given: too long, the
// address's local part gives way at its end and the domain stays whole; only a domain too long
// to stand beside the line's shortest start gives way too, in its middle. It is read out whole.
Item {
    id: line
    property string text
    property string address
    property color color: Kit.secondary
    property alias font: lead.font
    readonly property var parts: Kit.addressLine(text, address)
    implicitWidth: lead.implicitWidth + kept.implicitWidth
    implicitHeight: lead.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible || text === ""

    KitText {
        id: lead
        objectName: "addressLead"
        Accessible.ignored: true
        width: Math.min(implicitWidth, line.width - kept.width)
        text: line.parts.lead
        textFormat: Text.PlainText
        color: line.color
        elide: Text.ElideRight
    }
    KitText {
        id: kept
        objectName: "addressKept"
        Accessible.ignored: true
        x: lead.contentWidth
        // A point to spare: the lead shortened to exactly its shortest width elides one more letter.
        width: Math.min(implicitWidth, Math.max(0, line.width - shortest.implicitWidth - 1))
        text: line.parts.kept
        textFormat: Text.PlainText
        color: line.color
        font: lead.font
        elide: Text.ElideMiddle
    }
    // The least of the lead that stays when the domain needs the room.
    Text {
        id: shortest
        objectName: "addressShortest"
        visible: false
        text: line.parts.shortest
        textFormat: Text.PlainText
        font: lead.font
    }
}
