#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::platform {
namespace {

TEST(Utf8, IsCheckedStrictly) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xFF"));
}

TEST(GraphemePrefix, CutsWholeUserPerceivedCharacters) {
  EXPECT_EQ(graphemePrefix(std::string(70, 'x'), 64), std::string(64, 'x'));
  EXPECT_EQ(graphemePrefix("short", 64), "short");
  // "e" + combining acute accent is one character; a flag is one character of two code points.
  EXPECT_EQ(graphemePrefix("e\u0301e\u0301e", 2), "e\u0301e\u0301");
  EXPECT_EQ(graphemePrefix("\U0001F1EB\U0001F1F7ab", 1), "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

TEST(Utf8, AppendsEachCodePointInItsShortestForm) {
  std::string text;
  for (const std::uint32_t code_point : {0x41u, 0xE9u, 0x20ACu, 0x1F4F1u}) appendUtf8(text, code_point);
  EXPECT_EQ(text, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB1");
}

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("e\u0301e\u0301e"), 3u);
  EXPECT_EQ(graphemeCount("\U0001F1EB\U0001F1F7ab"), 3u);
}

}  // namespace
}  // namespace kv::platform
