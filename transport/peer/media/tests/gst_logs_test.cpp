// GStreamer's own messages land in the one log once the engine has started GStreamer, under the
// message's category, and say why media cannot work when it cannot.

#include <gst/gst.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::peer {
namespace {

TEST(GstLogs, GStreamersMessagesGoToTheLogUnderTheirCategory) {
  if (!GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  test_support::LogCapture log;
  GstDebugCategory* category = _gst_debug_category_new("kvprobe", 0, "a category of this test");
  gst_debug_set_threshold_for_name("kvprobe", GST_LEVEL_WARNING);
  GST_CAT_WARNING(category, "the %s is late", "buffer");
  GST_CAT_INFO(category, "below the category's threshold");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"kestrelvane[warning] gst.kvprobe: the buffer is late\n"});
}

}  // namespace
}  // namespace kv::peer
