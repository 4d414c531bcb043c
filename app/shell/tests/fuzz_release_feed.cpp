// Any bytes as the release feed's answer: parsing never fails other than by returning nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/release_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto release = kv::shell::parseRelease(std::string_view(reinterpret_cast<const char*>(data), size));
  if (release) (void)release->version.size();
  return 0;
}
