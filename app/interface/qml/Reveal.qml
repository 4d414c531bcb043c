import QtQuick

// The signed-out screen's entrance: its content fades in while rising 12 into place, after a
// delay in seconds, once `revealed` turns true.
Item {
    id: reveal
    property real delay: 0
    property bool revealed: false
    default property alias content: box.data
    implicitHeight: box.implicitHeight
    opacity: revealed ? 1 : 0
    Behavior on opacity {
        SequentialAnimation {
            PauseAnimation { duration: reveal.delay * 1000 }
            NumberAnimation { duration: 550; easing.type: Easing.OutCubic }
        }
    }
    transform: Translate {
        y: reveal.revealed ? 0 : 12
        Behavior on y {
            SequentialAnimation {
                PauseAnimation { duration: reveal.delay * 1000 }
                NumberAnimation { duration: 550; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
            }
        }
    }
    Column { id: box; width: parent.width }
}
