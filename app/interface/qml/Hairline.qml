import QtQuick

Rectangle {
    implicitHeight: 0.5
    height: 0.5
    color: kit.line
}
