#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << n;
  }
}

}  // namespace
}  // namespace kv::platform
