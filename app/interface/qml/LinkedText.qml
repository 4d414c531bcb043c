pragma ComponentBehavior: Bound
import QtQuick
import kv.interface

// A paragraph with links in it (`<a href="...">label</a>`), each link a stop of the Tab chain
// of its own that Enter, Space and the mouse open, named for assistive technology.
TextEdit {
    id: paragraph
    property string styledText
    property color linkColor: Kit.secondary
    signal linkChosen(string link)
    readOnly: true
    selectByMouse: false
    activeFocusOnPress: false
    textFormat: TextEdit.RichText
    text: styledText.replace(/<a /g, "<a style=\"color:" + linkColor + "\" ")
    Accessible.role: Accessible.StaticText
    Accessible.name: getText(0, length)
    Accessible.ignored: !visible

    // Each link's label and target, in the order they appear.
    readonly property var links: {
        const found = []
        const pattern = /<a href="([^"]*)">([^<]*)<\/a>/g
        let match
        while ((match = pattern.exec(styledText)) !== null) found.push({href: match[1], label: match[2]})
        return found
    }

    // Where a label stands (its first line when it wraps); empty when it is not in the text.
    function labelArea(label, laidOutWidth, laidOutLength) {
        const at = getText(0, laidOutLength).indexOf(label)
        if (at < 0 || laidOutWidth <= 0) return Qt.rect(0, 0, 0, 0)
        const start = positionToRectangle(at), end = positionToRectangle(at + label.length)
        const right = end.y > start.y ? laidOutWidth : end.x
        return Qt.rect(start.x, start.y, Math.max(1, right - start.x), start.height)
    }

    Repeater {
        model: paragraph.links
        PressableButton {
            id: link
            required property var modelData
            readonly property rect area: paragraph.labelArea(link.modelData.label, paragraph.width, paragraph.length)
            objectName: "link:" + link.modelData.label
            x: area.x
            y: area.y
            width: area.width
            height: area.height
            springs: false
            scale: 1
            opacity: 1
            focusRadius: 2
            text: link.modelData.label
            Accessible.role: Accessible.Link
            Accessible.description: link.modelData.href
            onClicked: paragraph.linkChosen(link.modelData.href)
        }
    }
}
