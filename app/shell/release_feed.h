#pragma once

// The release feed's answer: the newest release of the program for this platform.
//
//   {"version": "0.2.0", "build": 57, "download_url": "https://..."}
//
// Other keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::shell {

struct Release {
  std::string version;
  std::int64_t build = 0;
  std::string download_url;
  bool operator==(const Release&) const = default;
};

// Nothing when `body` is not such an object (any bytes may come in).
std::optional<Release> parseRelease(std::string_view body);

}  // namespace kv::shell
