// Feeds arbitrary text to the decoders of the display values a viewer or host receives in
// control packets. Whatever decodes must survive validation and a write-read round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/desktop_geometry.h"
#include "core/display_request.h"
#include "core/host_display_state.h"
#include "core/stream_profile.h"
#include "core/wire_json.h"

namespace {

using kv::core::Json;
using kv::core::JsonError;

template <typename T>
void roundTrip(const Json& json) {
  T value;
  try {
    value = kv::core::decodeJson<T>(json);
  } catch (const JsonError&) {
    return;
  }
  std::string wire;
  try {
    wire = kv::core::encodeWire(value);
  } catch (const JsonError&) {
    return;  // a number that overflowed to infinity while parsing cannot be written back
  }
  if (!(kv::core::decodeWire<T>(wire) == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json json;
  try {
    json = kv::core::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonError&) {
    return 0;
  }
  roundTrip<kv::core::DesktopPoint>(json);
  roundTrip<kv::core::DisplayGeometry>(json);
  roundTrip<kv::core::StreamProfile>(json);
  roundTrip<kv::core::HostDisplayState>(json);
  roundTrip<kv::core::DisplayRequest>(json);
  try {
    const auto state = kv::core::decodeJson<kv::core::HostDisplayState>(json);
    (void)state.isValid();
    (void)state.current_mode();
  } catch (const JsonError&) {
  }
  try {
    const auto request = kv::core::decodeJson<kv::core::DisplayRequest>(json);
    (void)request.isValid();
  } catch (const JsonError&) {
  }
  return 0;
}
