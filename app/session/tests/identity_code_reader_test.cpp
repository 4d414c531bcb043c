// The identity code read off the main loop: shared reads, a kept code, a failed read tried
// again, and nothing handed back once the reader is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "app/session/identity_code_reader.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"

namespace kv::session {
namespace {

using test_support::waitUntil;

struct IdentityCodeReaderTest : ::testing::Test {
  // Answers from the list, one per read; nothing once the list is used up.
  std::optional<std::string> read() {
    const int index = reads++;
    return index < static_cast<int>(answers.size()) ? answers[static_cast<std::size_t>(index)] : std::nullopt;
  }

  platform::ManualRunLoop loop;
  std::vector<std::optional<std::string>> answers;
  std::atomic<int> reads{0};
};

TEST_F(IdentityCodeReaderTest, CallersShareOneReadAndTheCodeIsKept) {
  answers = {"ABCD-1234"};
  IdentityCodeReader reader(loop, [this] { return read(); });
  std::vector<std::optional<std::string>> heard;
  reader.get([&](std::optional<std::string> code) { heard.push_back(code); });
  reader.get([&](std::optional<std::string> code) { heard.push_back(code); });
  EXPECT_TRUE(heard.empty()) << "handed back before the loop ran";
  ASSERT_TRUE(waitUntil(loop, [&] { return heard.size() == 2; }));
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(heard[0], "ABCD-1234");
  EXPECT_EQ(heard[1], "ABCD-1234");

  reader.get([&](std::optional<std::string> code) { heard.push_back(code); });
  EXPECT_EQ(heard.size(), 2u);  // still from the loop
  loop.runPending();
  EXPECT_EQ(heard.back(), "ABCD-1234");
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(IdentityCodeReaderTest, AFailedReadIsTriedAgainAtTheNextCall) {
  answers = {std::nullopt, "EFGH-5678"};
  IdentityCodeReader reader(loop, [this] { return read(); });
  std::optional<std::optional<std::string>> first;
  reader.get([&](std::optional<std::string> code) { first = code; });
  ASSERT_TRUE(waitUntil(loop, [&] { return first.has_value(); }));
  EXPECT_EQ(*first, std::nullopt);
  std::optional<std::optional<std::string>> second;
  reader.get([&](std::optional<std::string> code) { second = code; });
  ASSERT_TRUE(waitUntil(loop, [&] { return second.has_value(); }));
  EXPECT_EQ(*second, "EFGH-5678");
  EXPECT_EQ(reads.load(), 2);
}

TEST_F(IdentityCodeReaderTest, NothingIsHandedBackOnceTheReaderIsGone) {
  answers = {"ABCD-1234"};
  bool called = false;
  {
    IdentityCodeReader reader(loop, [this] { return read(); });
    reader.get([&](std::optional<std::string>) { called = true; });
  }  // waits for the read; its answer is posted but dropped
  EXPECT_EQ(reads.load(), 1);
  loop.runPending();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kv::session
