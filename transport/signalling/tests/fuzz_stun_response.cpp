// Hostile datagrams reaching the network check's STUN reader. The transaction id is taken from
// the datagram itself (bytes 8...19), so most inputs pass the header checks and the attribute
// walk is exercised. A result must be dotted IPv4 or eight hex groups.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/signalling/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::signalling;
  StunTransactionId id{};
  for (std::size_t i = 0; i < id.size() && 8 + i < size; ++i) id[i] = data[8 + i];
  const auto mapped = parseStunResponse(std::span(data, size), id);
  if (!mapped) return 0;
  std::size_t dots = 0, colons = 0;
  for (const char c : mapped->host) {
    if (c == '.') ++dots;
    else if (c == ':') ++colons;
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (!((dots == 3 && colons == 0) || (dots == 0 && colons == 7))) std::abort();
  return 0;
}
