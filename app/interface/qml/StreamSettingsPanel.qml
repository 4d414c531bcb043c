import QtQuick

// The stream settings card: which display, the frame rate and the resolution. Locked while
// hosting.
Item {
    id: panel
    objectName: "streamSettingsPanel"
    implicitHeight: rows.implicitHeight
    enabled: !session.isHosting
    opacity: session.settingsOpacity

    CardBackground {
        objectName: "streamSettingsCard"
        anchors.fill: parent
    }
    Column {
        id: rows
        width: parent.width
        SettingRow {
            width: parent.width
            title: "Display"
            detail: "What your iPhone sees"
            titleObjectName: "displayRowTitle"
            Picker {
                objectName: "displayPicker"
                label: "Display"
                model: session.displayOptions
                currentIndex: session.displayIndex
                onActivated: index => session.chooseDisplay(index)
            }
        }
        Hairline { width: parent.width }
        SettingRow {
            width: parent.width
            title: "Frame rate"
            detail: "Smoother needs a faster network"
            titleObjectName: "frameRateRowTitle"
            Picker {
                objectName: "frameRatePicker"
                label: "Frame rate"
                model: session.frameRateOptions
                currentIndex: session.frameRateIndex
                onActivated: index => session.chooseFrameRate(index)
            }
        }
        Hairline { width: parent.width }
        SettingRow {
            width: parent.width
            title: "Resolution"
            detail: "Sharper needs more bandwidth"
            titleObjectName: "resolutionRowTitle"
            Picker {
                objectName: "resolutionPicker"
                label: "Resolution"
                model: session.resolutionOptions
                currentIndex: session.resolutionIndex
                onActivated: index => session.chooseResolution(index)
            }
        }
    }
}
