// Session descriptions come from the other end: every reader must take any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/peer/media/sdp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  if (const auto payload_type = kv::peer::firstVideoPayloadType(sdp)) {
    if (*payload_type < 0 || *payload_type > 127) std::abort();
  }
  (void)kv::peer::mediaSectionMid(sdp, 0);
  (void)kv::peer::hasSha256Fingerprint(sdp);
  if (const auto credentials = kv::peer::iceCredentials(sdp)) {
    const auto replaced = kv::peer::replaceIceCredentials(sdp, kv::peer::IceCredentials{"u", "p"});
    const auto again = kv::peer::iceCredentials(replaced);
    if (!again || again->ufrag != "u" || again->pwd != "p") std::abort();
  }
  return 0;
}
