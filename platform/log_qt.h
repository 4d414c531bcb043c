#pragma once

// Qt's own messages (qWarning() and the like, from Qt and from QML) written through
// platform/log.h, one line each, with the message's category as the component ("qt.qpa.xcb",
// "qml"; "qt" for Qt's default category). A fatal message is written before Qt ends the process.
//
// Call once, early in main(); it replaces any handler installed before.

namespace kv::platform {

void routeQtMessages();

}  // namespace kv::platform
