#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "transport/peer/media/h264_codecs.h"

namespace kv::peer {
namespace {

std::string enumNick(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  gchar* text = gst_value_serialize(&value);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  g_value_unset(&value);
  return result;
}

// Flags serialise as their descriptions.
std::string flagsNick(GstElement* element, const char* property) { return enumNick(element, property); }

class H264CodecsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(H264CodecsTest, BothFactoriesListHighThenConstrainedBaselineAndNothingElse) {
  const std::vector<VideoCodecInfo> expected{
      {"H264", {{"profile-level-id", "640c34"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}},
      {"H264", {{"profile-level-id", "42e034"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}},
  };
  EXPECT_EQ(HighRefreshEncoderFactory().supportedCodecs(), expected);
  EXPECT_EQ(HighRefreshDecoderFactory().supportedCodecs(), expected);
}

TEST_F(H264CodecsTest, FactoriesMakeTheH264CodersAndRefuseOtherCodecs) {
  struct Row {
    std::string name;
    bool made;
  };
  const Row rows[] = {{"H264", true}, {"h264", true}, {"VP8", false}, {"", false}};
  for (const auto& row : rows) {
    GstElement* encoder = HighRefreshEncoderFactory().createEncoder(VideoCodecInfo{row.name, {}});
    GstElement* decoder = HighRefreshDecoderFactory().createDecoder(VideoCodecInfo{row.name, {}});
    if (!row.made) {
      EXPECT_EQ(encoder, nullptr) << row.name;
      EXPECT_EQ(decoder, nullptr) << row.name;
      continue;
    }
    if (encoder == nullptr || decoder == nullptr) GTEST_SKIP() << "x264enc or avdec_h264 is not installed";
    gst_object_ref_sink(encoder);
    gst_object_ref_sink(decoder);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(encoder)), "x264enc");
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(decoder)), "avdec_h264");
    EXPECT_EQ(enumNick(encoder, "speed-preset"), "ultrafast");
    EXPECT_EQ(flagsNick(encoder, "tune"), "Zero latency");
    gst_object_unref(encoder);
    gst_object_unref(decoder);
  }
}

TEST_F(H264CodecsTest, PreferenceCapsListTheFormatsInOrderWithTheirPayloadTypes) {
  GstCaps* caps = gst_caps_from_string(codecPreferenceCaps(highRefreshCodecs(), 96).c_str());
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(gst_caps_get_size(caps), 2u);
  const char* levels[] = {"640c34", "42e034"};
  for (guint i = 0; i < 2; ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int payload = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "payload", &payload));
    EXPECT_EQ(payload, 96 + static_cast<int>(i));
    EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), "H264");
    EXPECT_STREQ(gst_structure_get_string(s, "profile-level-id"), levels[i]);
    EXPECT_STREQ(gst_structure_get_string(s, "packetization-mode"), "1");
    EXPECT_STREQ(gst_structure_get_string(s, "level-asymmetry-allowed"), "1");
  }
  gst_caps_unref(caps);

  GstCaps* chosen = gst_caps_from_string(chosenPayloadCaps(97).c_str());
  ASSERT_NE(chosen, nullptr);
  int payload = 0;
  EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(chosen, 0), "payload", &payload));
  EXPECT_EQ(payload, 97);
  EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(chosen, 0), "profile-level-id"));
  gst_caps_unref(chosen);
}

}  // namespace
}  // namespace kv::peer
