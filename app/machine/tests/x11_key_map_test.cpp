#include "app/machine/x11_key_map.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <vector>

namespace kv::machine {
namespace {

TEST(X11KeyMapTest, CharactersBecomeTheKeysymsThatTypeThem) {
  struct Row {
    char32_t character;
    std::optional<unsigned long> keysym;
  };
  const std::vector<Row> rows = {
      {U'a', XK_a},          {U' ', XK_space},       {U'~', XK_asciitilde}, {U'\u00e9', XK_eacute},
      {U'\u00a0', 0xa0},     {U'\u4e2d', 0x1004e2d}, {U'\U0001F600', 0x101f600},
      {U'\n', XK_Return},    {U'\r', XK_Return},     {U'\t', XK_Tab},
      {U'\x01', std::nullopt}, {U'\x7f', std::nullopt}, {U'\x85', std::nullopt},
      {0xD800, std::nullopt}, {0x110000, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(keysymForCharacter(row.character), row.keysym) << std::hex << static_cast<std::uint32_t>(row.character);
}

TEST(X11KeyMapTest, KeyCodesNameTheKeyAtTheirPlace) {
  struct Row {
    std::uint16_t key_code;
    std::optional<unsigned long> keysym;
  };
  const std::vector<Row> rows = {
      {0, XK_a},           {6, XK_z},        {36, XK_Return},  {49, XK_space},    {51, XK_BackSpace},
      {53, XK_Escape},     {55, XK_Super_L}, {56, XK_Shift_L}, {58, XK_Alt_L},    {59, XK_Control_L},
      {105, XK_Print},     {114, XK_Insert}, {117, XK_Delete}, {122, XK_F1},      {123, XK_Left},
      {126, XK_Up},        {74, XF86XK_AudioMute}, {63, std::nullopt}, {102, std::nullopt}, {127, std::nullopt},
      {128, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(keysymForKeyCode(row.key_code), row.keysym) << row.key_code;
  EXPECT_EQ(modifierFlagOfKey(54), 0x100000u);
  EXPECT_EQ(modifierFlagOfKey(60), 0x20000u);
  EXPECT_EQ(modifierFlagOfKey(61), 0x80000u);
  EXPECT_EQ(modifierFlagOfKey(62), 0x40000u);
  EXPECT_EQ(modifierFlagOfKey(57), 0u);  // caps lock toggles; it is no held modifier
  EXPECT_EQ(modifierFlagOfKey(0), 0u);
}

}  // namespace
}  // namespace kv::machine
