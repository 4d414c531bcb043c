#include "core/wire_json.h"

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(WireJson, WritesSortedCompactKeys) {
  Json j;
  j["displays"] = 1;
  j["display_id"] = 2;
  EXPECT_EQ(encodeSortedKeysJSON(j), R"({"display_id":2,"displays":1})");
}

}  // namespace
}  // namespace kv::core
