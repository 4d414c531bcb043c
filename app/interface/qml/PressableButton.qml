import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window

// A button that shrinks and dims a little while held, springing back on release. It adds no
// background, border, font or colour of its own. Tab reaches it, Enter and Space press it, and
// the focus ring shows while it has the keyboard's focus.
AbstractButton {
    id: button
    property alias focusRadius: ring.cornerRadius
    // The control that takes this one's place when it hides (see FocusRing).
    property alias focusSuccessor: ring.successor
    // False: the held look (scale, opacity) changes at once instead of springing.
    property bool springs: true
    padding: 0
    hoverEnabled: false
    focusPolicy: Qt.StrongFocus
    background: null
    scale: down ? 0.98 : 1
    opacity: down ? 0.82 : 1
    Accessible.name: text
    Accessible.role: Accessible.Button
    Accessible.ignored: !visible
    Behavior on scale { enabled: button.springs; SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.001 } }
    Behavior on opacity { enabled: button.springs; SpringAnimation { spring: 6; damping: 0.45; epsilon: 0.005 } }
    Keys.onReturnPressed: (event) => { if (enabled) button.clicked(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (enabled) button.clicked(); event.accepted = true }

    // An action that may hold the interface thread for a while (a session to end, a stream to
    // start): the button shows itself busy at once, and the action runs once that look is on
    // the screen, so the press is answered within a frame however long the action takes.
    property bool busy: false
    function runShowingBusy(action) {
        if (busy) return
        busy = true
        const window = button.Window.window
        let done = false
        // The first frame to reach the screen may have been drawn before the press: the second
        // one shows the busy look.
        let frames = 0
        function run() {
            if (done) return
            done = true
            if (window) window.frameSwapped.disconnect(onFrame)
            busyFallback.triggered.disconnect(run)
            action()
            button.busy = false
        }
        function onFrame() {
            if (++frames < 2) window.update()
            else run()
        }
        if (window && window.visible) {
            window.frameSwapped.connect(onFrame)
            window.update()
        }
        // Without a frame to wait for (a hidden window), soon anyway.
        busyFallback.triggered.connect(run)
        busyFallback.start()
    }
    Timer {
        id: busyFallback
        interval: 100
    }

    FocusRing { id: ring }
}
