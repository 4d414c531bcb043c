// Feeds arbitrary bytes to the wire JSON reader, then to the decoders of the session values that
// arrive from the other end. Nothing may crash; whatever parses must write and read back to the
// same bytes, and whatever decodes must write and read back to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/input_event.h"
#include "core/pairing_invitation.h"
#include "core/session_descriptor.h"
#include "core/session_metrics.h"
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
  // Values read from text are finite, so writing them cannot fail.
  const std::string wire = kv::core::encodeWire(value);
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
  const std::string written = kv::core::encodeSortedKeysJSON(json);
  if (kv::core::encodeSortedKeysJSON(kv::core::parseJson(written)) != written) std::abort();

  roundTrip<kv::core::InputEvent>(json);
  roundTrip<kv::core::SessionDescriptor>(json);
  roundTrip<kv::core::SessionMetrics>(json);
  roundTrip<kv::core::PairingInvitation>(json);
  return 0;
}
