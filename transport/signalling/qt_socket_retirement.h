#pragma once

class QAbstractSocket;

namespace kv::signalling {

// Hands a socket we are done with to the event loop. Graceful: pending bytes are still
// written and the stream is closed in order (bounded by a few seconds when the other end stops
// reading); otherwise the connection is reset at once. Either way the socket deletes itself
// later, so this is safe from inside one of its own signals.
void retireSocket(QAbstractSocket* socket, bool graceful);

}  // namespace kv::signalling
