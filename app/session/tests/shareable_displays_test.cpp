// Which displays are offered for sharing, and which one is shared when the choice went away.

#include <gtest/gtest.h>

#include <vector>

#include "app/session/shareable_displays.h"

namespace kv::session {
namespace {

machine::SystemScreen screen(std::uint32_t id, bool builtin, std::uint32_t vendor = 0, std::uint32_t model = 0) {
  machine::SystemScreen s;
  s.display_id = id;
  s.is_builtin = builtin;
  s.vendor = vendor;
  s.model = model;
  return s;
}

std::vector<std::uint32_t> idsOf(const std::vector<machine::CaptureDisplay>& displays) {
  std::vector<std::uint32_t> ids;
  for (const auto& d : displays) ids.push_back(d.display_id);
  return ids;
}

TEST(ShareableDisplaysTest, BuiltInOursAndKnownPanelsAreOfferedInCapturesOrder) {
  const core::DesktopRect frame{0, 0, 100, 100};
  const std::vector<machine::CaptureDisplay> listed = {{5, frame}, {4, frame}, {3, frame}, {2, frame}, {1, frame}};
  const std::vector<machine::SystemScreen> screens = {
      screen(1, true),                                                                // built in
      screen(2, false),                                                               // software nobody knows
      screen(3, false, machine::MacDisplayModes::kVirtualDisplayVendor,
             machine::MacDisplayModes::kVirtualDisplayProduct),                       // the viewer's own
      screen(4, false, 7, 8),                                                         // a known panel
      // 5: capture sees it but the system lists no screen for it
  };
  machine::MacDisplayModes::HardwareDisplays hardware;
  hardware.insert({7, 8});
  EXPECT_EQ(idsOf(shareableDisplays(listed, screens, hardware)), (std::vector<std::uint32_t>{4, 3, 1}));
  EXPECT_TRUE(shareableDisplays(listed, {}, hardware).empty());
}

TEST(ShareableDisplaysTest, TheSelectionMovesToTheFirstOfferedOnlyWhenItsDisplayIsGone) {
  const core::DesktopRect frame{0, 0, 100, 100};
  const std::vector<machine::CaptureDisplay> offered = {{4, frame}, {1, frame}};
  EXPECT_EQ(reselectedDisplay(offered, 1), std::nullopt);
  EXPECT_EQ(reselectedDisplay(offered, 9), std::optional<std::uint32_t>(4));
  EXPECT_EQ(reselectedDisplay({}, 9), std::nullopt);
}

}  // namespace
}  // namespace kv::session
