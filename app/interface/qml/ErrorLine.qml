import QtQuick
import kv.interface

// An error: the symbol and every line of the text, selectable, across the width offered.
Row {
    id: error
    property string text
    spacing: 8
    SymbolImage { y: 2; name: "exclamationmark.circle"; tint: Kit.orange; size: 13 }
    TextEdit {
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: !visible || text === ""
        objectName: "errorText"
        width: error.width - 21
        text: error.text
        color: Kit.orange
        font.pointSize: Kit.control
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
    }
}
