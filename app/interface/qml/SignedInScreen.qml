import QtQuick

// The signed-in screen's frame: the account line and the stream and updates sections.
Column {
    id: screen
    objectName: "signedInScreen"
    spacing: 0

    Text {
        objectName: "accountStateText"
        width: parent.width
        text: "Signed in as " + (account.email !== "" ? account.email : account.avatarName)
        color: kit.secondary
        elide: Text.ElideRight
        font.pointSize: kit.pt(13)
    }
    SectionLabel {
        objectName: "streamSectionLabel"
        topPadding: 28
        bottomPadding: 8
        text: "Stream"
    }
    StreamSettingsPanel { width: parent.width }
    SectionLabel {
        objectName: "networkSectionLabel"
        topPadding: 28
        bottomPadding: 8
        text: "Network"
    }
    NetworkPanel { width: parent.width }
    SectionLabel {
        objectName: "updatesSectionLabel"
        topPadding: 28
        bottomPadding: 8
        text: "Updates"
    }
    UpdatesPanel { width: parent.width }
    Item { width: 1; height: 24 }
}
