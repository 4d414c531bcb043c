import QtQuick

// A text of the window, read by assistive technology as what it shows (markup left out), and
// left out of the accessible tree while hidden or empty.
Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: textFormat === Text.PlainText ? text : text.replace(/<br\s*\/?>/g, " ").replace(/<[^>]*>/g, "")
    Accessible.ignored: !visible || text === ""
}
