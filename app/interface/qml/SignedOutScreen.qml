import QtQuick

// The signed-out screen's frame.
Column {
    objectName: "signedOutScreen"
    spacing: 8
    Text {
        objectName: "accountStateText"
        width: parent.width
        text: "Not signed in"
        color: kit.secondary
        font.pointSize: kit.pt(13)
    }
}
