// Hostile text reaching the readers of signalling frames, signal packets, control packets,
// cursors and network reports. The first byte picks the reader; the rest is the text. Whatever
// reads must write again and read back to the same value; only JsonError may come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/signalling/control_packet.h"
#include "transport/signalling/network_report.h"
#include "transport/signalling/remote_cursor.h"
#include "transport/signalling/signal_packet.h"
#include "transport/signalling/wire_message.h"

namespace {

using namespace kv;
using namespace kv::signalling;

template <typename T>
void roundTrip(std::string_view text) {
  T value;
  try {
    value = core::decodeWire<T>(text);
  } catch (const core::JsonError&) {
    return;
  }
  std::string written;
  try {
    written = core::encodeWire(value);
  } catch (const core::JsonError&) {
    return;  // a number too large for a double reads as infinite and cannot be written back
  }
  if (!(core::decodeWire<T>(written) == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      roundTrip<WireMessage>(text);
      break;
    case 1:
      roundTrip<SignalPacket>(text);
      break;
    case 2:
      roundTrip<ControlPacket>(text);
      break;
    case 3:
      roundTrip<RemoteCursor>(text);
      try {
        (void)core::decodeWire<RemoteCursor>(text).isValid();
      } catch (const core::JsonError&) {
      }
      break;
    case 4:
      try {
        const NetworkReport report = core::decodeWire<NetworkReport>(text);
        (void)report.verdict();
        (void)report.facts();
        (void)report.status_label();
      } catch (const core::JsonError&) {
      }
      roundTrip<NetworkReport>(text);
      break;
  }
  return 0;
}
