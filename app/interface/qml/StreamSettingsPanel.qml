import QtQuick
import kv.interface

// The stream settings card: which display, the frame rate and the resolution. Locked while
// hosting.
Item {
    id: panel
    objectName: "streamSettingsPanel"
    implicitHeight: rows.implicitHeight
    enabled: !Session.isHosting
    opacity: Session.settingsOpacity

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
                model: Session.displayOptions
                currentIndex: Session.displayIndex
                onActivated: index => Session.chooseDisplay(index)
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
                model: Session.frameRateOptions
                currentIndex: Session.frameRateIndex
                onActivated: index => Session.chooseFrameRate(index)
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
                model: Session.resolutionOptions
                currentIndex: Session.resolutionIndex
                onActivated: index => Session.chooseResolution(index)
            }
        }
    }
}
