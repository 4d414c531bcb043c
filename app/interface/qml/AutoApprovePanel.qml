import QtQuick
import kv.interface

// The switch that lets new devices of the account pair without asking, for seven days.
Item {
    objectName: "autoApprovePanel"
    implicitHeight: row.implicitHeight

    CardBackground { anchors.fill: parent; cornerRadius: 14 }
    SettingRow {
        id: row
        width: parent.width
        title: "Approve new devices automatically"
        detail: SignedIn.autoApproveText
        titleObjectName: "autoApproveTitle"
        detailObjectName: "autoApproveText"
        SmallSwitch {
            objectName: "autoApproveSwitch"
            label: "Approve new devices automatically"
            checked: SignedIn.autoApproveOn
            onToggled: {
                SignedIn.setAutoApprove(checked);
                checked = Qt.binding(() => SignedIn.autoApproveOn);
            }
        }
    }
}
