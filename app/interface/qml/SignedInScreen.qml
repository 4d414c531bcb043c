pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import kv.interface

// The signed-in main window's column: this computer's card, the sharing panel, errors,
// permissions, the account's devices, approved viewers and auto-approval, this computer's code,
// the stream settings, updates and the footer.
Column {
    id: screen
    objectName: "signedInScreen"
    spacing: 0
    Component.onCompleted: SignedIn.askForScreenRecordingOnce()

    component Footnote: KitText {
        width: screen.width
        leftPadding: 2
        rightPadding: 2
        topPadding: 10
        color: Kit.tertiary
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: footnoteMetrics.height + 2
        font.pointSize: Kit.footnote
    }
    FontMetrics { id: footnoteMetrics; font.pointSize: Kit.footnote }

    SectionLabel {
        objectName: "thisMacSectionLabel"
        bottomPadding: 8
        text: "This Mac"
    }
    ThisMacCard { id: thisMac; width: parent.width }
    Item {
        visible: SignedIn.showsSharingPanel
        width: parent.width
        height: visible ? sharing.height + 12 : 0
        // Once the panel goes (the viewer in, the request declined), the focus it held goes
        // back to the card's action.
        SharingPanel { id: sharing; y: 12; width: parent.width; successor: thisMac.mainAction }
    }
    Item {
        visible: SignedIn.shownError !== ""
        width: parent.width
        height: visible ? errorLine.height + 12 : 0
        ErrorLine {
            id: errorLine
            objectName: "shownError"
            x: 2
            y: 12
            width: parent.width - 4
            text: SignedIn.shownError
        }
    }
    SectionLabel {
        objectName: "permissionsSectionLabel"
        visible: !SignedIn.permissionsReady
        topPadding: 28
        bottomPadding: 8
        text: "Before you can share"
    }
    PermissionsPanel { visible: !SignedIn.permissionsReady; width: parent.width }

    Item {
        objectName: "devicesHeader"
        width: parent.width
        height: devicesLabel.height
        SectionLabel {
            id: devicesLabel
            objectName: "devicesSectionLabel"
            topPadding: 28
            bottomPadding: 8
            text: "Your devices"
        }
        KitText {
            id: devicesCount
            objectName: "devicesHeaderText"
            anchors.right: parent.right
            anchors.baseline: devicesLabel.baseline
            text: SignedIn.devicesHeaderText
            color: Kit.tertiary
            font.pointSize: Kit.caption1
        }
        BusyIndicator {
            Accessible.ignored: true  // the text beside it says what is under way
            objectName: "devicesReaching"
            anchors.right: devicesCount.left
            anchors.rightMargin: 6
            anchors.verticalCenter: devicesCount.verticalCenter
            visible: SignedIn.devicesReaching
            running: visible
            width: 12
            height: 12
            padding: 0
            palette.dark: Kit.tertiary
        }
    }
    DevicesList { width: parent.width }

    SectionLabel {
        objectName: "approvedSectionLabel"
        visible: SignedIn.approvedViewers.length > 0
        topPadding: 28
        bottomPadding: 8
        text: "Approved for one tap"
    }
    ApprovedViewersPanel { visible: SignedIn.approvedViewers.length > 0; width: parent.width }

    SectionLabel {
        objectName: "newDevicesSectionLabel"
        topPadding: 28
        bottomPadding: 8
        text: "New devices"
    }
    AutoApprovePanel { width: parent.width }
    Footnote {
        objectName: "autoApproveFootnote"
        text: "For a Mac nobody is at. While it's on, any iPhone or iPad signed in to your account connects without asking here, and is added to Approved for one tap. It turns itself off after 7 days."
    }

    Item {
        visible: SignedIn.identityCode !== ""
        width: parent.width
        height: visible ? codeRow.height + 10 : 0
        CardBackground { y: 10; width: parent.width; height: codeRow.height; cornerRadius: 14 }
        SettingRow {
            id: codeRow
            objectName: "identityCodeRow"
            y: 10
            width: parent.width
            title: "This Mac's code"
            detail: "Compare it if an iPhone or iPad says this Mac looks different"
            titleObjectName: "identityCodeTitle"
            TextEdit {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !visible || text === ""
                objectName: "identityCode"
                text: SignedIn.identityCode
                readOnly: true
                selectByMouse: true
                color: Kit.primary
                font.family: "DejaVu Sans Mono"
                font.pointSize: Kit.control
                font.weight: Font.Medium
            }
        }
    }

    SectionLabel {
        objectName: "streamSectionLabel"
        topPadding: 28
        bottomPadding: 8
        text: "Stream"
    }
    StreamSettingsPanel { width: parent.width }
    Footnote {
        objectName: "streamSummary"
        text: SignedIn.streamSummary
    }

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
    Item { width: 1; height: 32 }

    Column {
        objectName: "signedInFooter"
        x: 2
        width: parent.width - 4
        bottomPadding: 24
        spacing: 8
        InfoLine {
            objectName: "permissionsAllowedLine"
            width: parent.width
            visible: SignedIn.permissionsReady
            systemImage: "checkmark.shield"
            text: "Screen Recording and Accessibility allowed"
            color: Kit.tertiary
        }
        InfoLine {
            objectName: "accountStateText"
            width: parent.width
            visible: SignedIn.signedInAsText !== ""
            systemImage: "person.crop.circle"
            text: SignedIn.signedInAsText
            address: Account.email
            color: Kit.tertiary
        }
    }
}
