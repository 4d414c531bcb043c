#pragma once

// GLib's own log messages (and those of every library that logs through it: GIO, libsecret,
// GStreamer's warnings) written through platform/log.h, one line each, with the message's log
// domain as the component ("GLib-GIO", "libsecret"; "glib" when it has none). Messages that
// GLib's default writer would leave out (debug and info unless G_MESSAGES_DEBUG names them) are
// left out here too.
//
// GLib allows one writer per process, set by the program, not by a library: call once, early
// in main().

namespace kv::platform {

void routeGLibLogs();

}  // namespace kv::platform
