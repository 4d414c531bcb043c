// Feeds arbitrary text to the invitation URL parser. Nothing may crash; an accepted URL must
// hold fields that pass the field check, and its own URL form must parse back to the same
// invitation whenever it fits the parser's size limit.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pairing_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv::core::PairingError;
  using kv::core::PairingInvitation;

  PairingInvitation invitation;
  try {
    invitation = PairingInvitation::fromURL(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const PairingError& e) {
    if (e.kind() != PairingError::malformedInvitation) std::abort();
    return 0;
  }
  try {
    invitation.validateFields();
  } catch (const PairingError&) {
    std::abort();
  }

  const auto url = invitation.encodedURL();
  if (url.size() > PairingInvitation::max_url_bytes) return 0;  // fields that percent-encode to more
  PairingInvitation again;
  try {
    again = PairingInvitation::fromURL(url);
  } catch (const PairingError&) {
    std::abort();
  }
  if (again.host != invitation.host || again.port != invitation.port || again.token != invitation.token ||
      again.host_public_key != invitation.host_public_key)
    std::abort();
  // Dates keep seconds since 2001 and the URL seconds since 1970: one rounding each way.
  const double a = invitation.expires_at.unixSeconds();
  const double b = again.expires_at.unixSeconds();
  if (!(std::fabs(a - b) <= std::fabs(a) * 1e-15 + 1e-6)) std::abort();
  return 0;
}
