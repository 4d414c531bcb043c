/*
 * Tests the stream profile: how outputSize turns a native display size, a logical size and a
 * StreamScale into an encoded frame size, how fitToEncoder shrinks a size to the encoder limits
 * and a box, which values the presets carry, which profiles isSupported accepts, and how profiles
 * and scales travel as JSON. The table-driven suites pair each row type with a PrintTo, so a
 * failing row shows by name. Their instantiation lambdas turn row names into test names, so each
 * name must be unique and made only of letters, digits and underscores. A sweep over many sizes
 * checks the invariants every output must keep.
 */
#include "core/stream_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace kv::core {
namespace {

// Non-finite logical sizes, used to show that outputSize falls back to the profile size instead of
// converting them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a profile of the given size with the baseline's other values (60 fps, H264, 12 Mbit/s),
// so rows differ only in width and height.
StreamProfile profileOf(std::int64_t width, std::int64_t height) { return {width, height, 60, "H264", 12'000'000}; }

// One outputSize case: the profile bounds the result, the native size is the display's pixel size,
// the logical size times the scale factor gives the wanted box, and expected is the exact result.
struct OutputSizeRow {
  const char* name;
  StreamProfile profile;
  std::int64_t native_width, native_height;
  double logical_width, logical_height;
  StreamScale scale;
  IntSize expected;
};

// Lets GoogleTest print a failing row by its name instead of as raw bytes.
void PrintTo(const OutputSizeRow& row, std::ostream* os) { *os << row.name; }

class OutputSizeTest : public testing::TestWithParam<OutputSizeRow> {};

TEST_P(OutputSizeTest, FitsTheScaledLogicalBox) {
  // Worked row retina_5k_balanced: 2560 x 1440 times 1.5 is 3840 x 2160, which lies inside both
  // the 4096 x 2304 profile and the 5120 x 2880 native size, so it is kept as is.
  const auto& row = GetParam();
  EXPECT_EQ(row.profile.outputSize(row.native_width, row.native_height, row.logical_width, row.logical_height,
                                   row.scale),
            row.expected);
}

// Zero, negative or NaN logical sides fall back to the profile size; native or profile sides of 3
// or less end at the 2 x 2 floor, an odd 3 truncating to 2 and a 1 being raised to 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutputSizeTest,
    testing::Values(
        OutputSizeRow{"retina_5k_balanced", profileOf(4096, 2304), 5120, 2880, 2560, 1440, StreamScale::balanced,
                      {3840, 2160}},
        OutputSizeRow{"laptop_standard", profileOf(1920, 1080), 3024, 1964, 1512, 982, StreamScale::standard,
                      {1512, 982}},
        // Box 1920 x 1080; the native aspect then truncates the width to an even 1662.
        OutputSizeRow{"laptop_balanced", profileOf(1920, 1080), 3024, 1964, 1512, 982, StreamScale::balanced,
                      {1662, 1080}},
        // The box is raised to 320 x 180, but a small native size is never enlarged.
        OutputSizeRow{"tiny_display_not_enlarged", profileOf(1920, 1080), 100, 100, 100, 100,
                      StreamScale::standard, {100, 100}},
        OutputSizeRow{"zero_logical_uses_profile", profileOf(1920, 1080), 1920, 1080, 0, 0, StreamScale::balanced,
                      {1920, 1080}},
        OutputSizeRow{"negative_logical_uses_profile", profileOf(1280, 720), 1920, 1080, -5, 900,
                      StreamScale::native, {1280, 720}},
        OutputSizeRow{"nan_logical_uses_profile", profileOf(1280, 720), 1920, 1080, kNaN, 900, StreamScale::native,
                      {1280, 720}},
        OutputSizeRow{"native_3x3", profileOf(1920, 1080), 3, 3, 3, 3, StreamScale::standard, {2, 2}},
        OutputSizeRow{"native_1x1", profileOf(1920, 1080), 1, 1, 1, 1, StreamScale::standard, {2, 2}},
        OutputSizeRow{"native_zero", profileOf(1920, 1080), 0, 1080, 1920, 1080, StreamScale::standard, {2, 2}},
        OutputSizeRow{"native_negative", profileOf(1920, 1080), 1920, -1, 1920, 1080, StreamScale::standard, {2, 2}},
        OutputSizeRow{"profile_zero", profileOf(0, 1080), 1920, 1080, 1920, 1080, StreamScale::standard, {2, 2}},
        // A logical size whose scaled value is no integer at all must not reach a conversion:
        // it counts as unusable, like a zero size.
        OutputSizeRow{"infinite_logical_width", profileOf(1280, 720), 1920, 1080, kInf, 1080, StreamScale::standard,
                      {1280, 720}},
        OutputSizeRow{"infinite_logical_both", profileOf(1280, 720), 1920, 1080, kInf, kInf, StreamScale::native,
                      {1280, 720}},
        OutputSizeRow{"logical_beyond_int64", profileOf(1280, 720), 1920, 1080, 1e19, 1080, StreamScale::standard,
                      {1280, 720}},
        OutputSizeRow{"scaled_beyond_int64", profileOf(1280, 720), 1920, 1080, 6e18, 1080, StreamScale::native,
                      {1280, 720}},
        OutputSizeRow{"huge_but_representable_is_capped", profileOf(1280, 720), 1920, 1080, 1e18, 1e18,
                      StreamScale::standard, {1280, 720}}),
    [](const auto& row) { return std::string(row.param.name); });

// What the capture and the interface rely on, over a spread of sizes and every scale.
TEST(StreamProfileOutputSize, StaysEvenWithinNativeProfileAndEncoder) {
  // Three presets plus a small 640 x 360 profile, so the profile bound binds in some combinations
  // and the native or encoder bound in others.
  const std::vector<StreamProfile> profiles = {StreamProfile::baseline(), StreamProfile::quad_hd(60),
                                               StreamProfile::maximum(60), profileOf(640, 360)};
  // The natives include odd sides, portrait shapes, a 2 x 2 display and sizes beyond the encoder,
  // such as 8000 x 8000.
  const std::vector<std::pair<std::int64_t, std::int64_t>> natives = {
      {5120, 2880}, {3024, 1964}, {1366, 768}, {7680, 4320}, {2, 2}, {1081, 1921}, {99, 9999}, {8000, 8000}};
  // Zero stands for an unusable logical size; 1512.5 gives a fractional scaled box.
  const std::vector<double> logicals = {0, 1, 100, 1512.5, 2560, 10000};
  // The scales come from JsonEnumCases, so a new case is swept without editing this test; in all,
  // 4 x 8 x 6 x 6 x 3 = 3456 combinations run.
  for (const auto& p : profiles)
    for (const auto& [nw, nh] : natives)
      for (double lw : logicals)
        for (double lh : logicals)
          for (const auto& [scale, name] : JsonEnumCases<StreamScale>::cases) {
            const auto out = p.outputSize(nw, nh, lw, lh, scale);
            // Names the failing combination, since thousands of cases share this one test.
            SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << " native " << nw << "x" << nh
                                            << " logical " << lw << "x" << lh << " " << name);
            // The encoder needs even sides, and 2 x 2 is the smallest frame allowed.
            EXPECT_EQ(out.width % 2, 0);
            EXPECT_EQ(out.height % 2, 0);
            EXPECT_GE(out.width, 2);
            EXPECT_GE(out.height, 2);
            // The output never enlarges the display; taking the max with 2 leaves room for the 2 x
            // 2 floor when a native side is smaller.
            EXPECT_LE(out.width, std::max<std::int64_t>(nw, 2));
            EXPECT_LE(out.height, std::max<std::int64_t>(nh, 2));
            EXPECT_LE(out.width, p.width);
            EXPECT_LE(out.height, p.height);
            // Dividing by 256 counts 16 x 16 macroblocks, which must stay within the encoder's
            // budget.
            EXPECT_LE(out.width * out.height / 256, StreamProfile::encoder_max_macroblocks);
          }
}

// One fitToEncoder case: a size, the box it must fit, and the exact expected result.
struct FitRow {
  std::int64_t width, height, max_width, max_height;
  IntSize expected;
};

void PrintTo(const FitRow& row, std::ostream* os) {
  *os << row.width << "x" << row.height << " into " << row.max_width << "x" << row.max_height;
}

class FitToEncoderTest : public testing::TestWithParam<FitRow> {};

TEST_P(FitToEncoderTest, Fits) {
  const auto& r = GetParam();
  EXPECT_EQ(fitToEncoder(r.width, r.height, r.max_width, r.max_height), r.expected);
}

// Zero or negative sides, in the size or in the box, end at the 2 x 2 floor. With an int64 maximum
// width, the width is held at the box's 1920, and the aspect-scaled height falls under 2 and is
// raised to it. The int64 minimum counts as unusable.
INSTANTIATE_TEST_SUITE_P(Rows, FitToEncoderTest,
                         testing::Values(
                             // The encoder's height limit binds before the box does.
                             FitRow{8000, 8000, 9000, 9000, {2304, 2304}},
                             FitRow{7680, 4320, 100000, 100000, {4096, 2304}},
                             FitRow{1920, 1080, 1920, 1080, {1920, 1080}},
                             FitRow{1921, 1081, 4000, 4000, {1920, 1080}},  // odd sides truncated to even
                             FitRow{3, 3, 10, 10, {2, 2}},
                             FitRow{1, 1, 10, 10, {2, 2}},
                             FitRow{0, 100, 10, 10, {2, 2}},
                             FitRow{100, 0, 10, 10, {2, 2}},
                             FitRow{100, 100, 0, 10, {2, 2}},
                             FitRow{100, 100, 10, -1, {2, 2}},
                             FitRow{std::numeric_limits<std::int64_t>::max(), 1000, 1920, 1080, {1920, 2}},
                             FitRow{std::numeric_limits<std::int64_t>::min(), 1000, 1920, 1080, {2, 2}}));

// A preset factory's result, next to the width, height, frame rate and bitrate it should carry;
// each row expects the H264 codec.
struct PresetRow {
  const char* name;
  StreamProfile actual;
  std::int64_t width, height, fps, bitrate;
};

void PrintTo(const PresetRow& row, std::ostream* os) { *os << row.name; }

class PresetTest : public testing::TestWithParam<PresetRow> {};

TEST_P(PresetTest, HasTheTableValues) {
  const auto& r = GetParam();
  EXPECT_EQ(r.actual, (StreamProfile{r.width, r.height, r.fps, "H264", r.bitrate}));
}

// full_hd maps 30 and 60 fps to the baseline values and 61 to the 120 fps high-refresh values;
// quad_hd and maximum keep the rate they are given, even 240, and raise the bitrate with it.
INSTANTIATE_TEST_SUITE_P(
    Rows, PresetTest,
    testing::Values(PresetRow{"baseline", StreamProfile::baseline(), 1920, 1080, 60, 12'000'000},
                    PresetRow{"high_refresh", StreamProfile::high_refresh(), 1920, 1080, 120, 20'000'000},
                    PresetRow{"full_hd_30", StreamProfile::full_hd(30), 1920, 1080, 60, 12'000'000},
                    PresetRow{"full_hd_60", StreamProfile::full_hd(60), 1920, 1080, 60, 12'000'000},
                    PresetRow{"full_hd_61", StreamProfile::full_hd(61), 1920, 1080, 120, 20'000'000},
                    PresetRow{"quad_hd_60", StreamProfile::quad_hd(60), 2560, 1440, 60, 35'000'000},
                    PresetRow{"quad_hd_240_unclamped", StreamProfile::quad_hd(240), 2560, 1440, 240, 50'000'000},
                    PresetRow{"maximum_24", StreamProfile::maximum(24), 4096, 2304, 24, 70'000'000},
                    PresetRow{"maximum_120", StreamProfile::maximum(120), 4096, 2304, 120, 100'000'000}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StreamProfile, EncoderLimitsAgree) {
  // Ties the three encoder constants together: the largest width times height, in 16 x 16
  // macroblocks, is the macroblock budget, so changing one constant alone fails here.
  EXPECT_EQ(StreamProfile::encoder_max_width * StreamProfile::encoder_max_height / 256,
            StreamProfile::encoder_max_macroblocks);
}

TEST(StreamProfile, OutputSizeWithoutScaleFitsIntoProfile) {
  // Without a scale, a 3840 x 2400 native fits the 1920 x 1080 baseline by height: 1080 x 3840 /
  // 2400 = 1728, which is already even.
  EXPECT_EQ(StreamProfile::baseline().outputSize(3840, 2400), (IntSize{1728, 1080}));
  EXPECT_EQ(StreamProfile::maximum(60).outputSize(1280, 800), (IntSize{1280, 800}));
}

TEST(StreamProfile, SupportedOnlyWithinEveryBound) {
  // The lower-case codec name is accepted, so the codec check ignores case.
  const StreamProfile good{1920, 1080, 60, "h264", 12'000'000};
  EXPECT_TRUE(good.isSupported());
  // This profile and the next sit exactly on the lower and upper bounds, which are inclusive.
  EXPECT_TRUE((StreamProfile{320, 180, 1, "H264", 500'000}.isSupported()));
  EXPECT_TRUE((StreamProfile{4096, 4096, 120, "H264", 150'000'000}.isSupported()));
  struct Row {
    const char* name;
    StreamProfile profile;
  };
  // Each row moves one value just past a bound or changes the codec, so each limit is checked on
  // its own.
  for (const Row& row : {Row{"narrow", {319, 1080, 60, "H264", 12'000'000}},
                         Row{"wide", {4097, 1080, 60, "H264", 12'000'000}},
                         Row{"short", {1920, 179, 60, "H264", 12'000'000}},
                         Row{"tall", {1920, 4097, 60, "H264", 12'000'000}},
                         Row{"still", {1920, 1080, 0, "H264", 12'000'000}},
                         Row{"fast", {1920, 1080, 121, "H264", 12'000'000}},
                         Row{"thin", {1920, 1080, 60, "H264", 499'999}},
                         Row{"thick", {1920, 1080, 60, "H264", 150'000'001}},
                         Row{"other codec", {1920, 1080, 60, "VP8", 12'000'000}},
                         Row{"no codec", {1920, 1080, 60, "", 12'000'000}}}) {
    EXPECT_FALSE(row.profile.isSupported()) << row.name;
  }
}

TEST(StreamProfileJson, RoundTripsWithExactKeys) {
  // quad_hd at 90 fps carries a 50 Mbit/s cap, as the sorted-key text shows.
  const auto profile = StreamProfile::quad_hd(90);
  const Json json = profile.toJson();
  // Pins the key names and their sorted order exactly, so a renamed field breaks the wire format
  // here.
  EXPECT_EQ(encodeSortedKeysJSON(json),
            R"({"codec":"H264","height":1440,"max_bitrate_bps":50000000,"target_fps":90,"width":2560})");
  EXPECT_EQ(decodeWire<StreamProfile>(encodeWire(profile)), profile);
}

TEST(StreamProfileJson, RejectsMissingOrMistypedFields) {
  // A missing codec, a string frame rate, a fractional or null height, and a non-object each make
  // decoding throw.
  for (const char* text : {
           R"({"height":1440,"max_bitrate_bps":1,"target_fps":90,"width":2560})",
           R"({"codec":"H264","height":1440,"max_bitrate_bps":1,"target_fps":"90","width":2560})",
           R"({"codec":"H264","height":1440.5,"max_bitrate_bps":1,"target_fps":90,"width":2560})",
           R"({"codec":"H264","height":null,"max_bitrate_bps":1,"target_fps":90,"width":2560})",
           R"([1,2])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeWire<StreamProfile>(text), JsonError);
  }
}

TEST(StreamProfileJson, IgnoresUnknownKeys) {
  // Decoding does not apply isSupported: a VP8 profile of width 1 is read as it stands, and the
  // extra key is skipped.
  EXPECT_EQ(decodeWire<StreamProfile>(
                R"({"codec":"VP8","height":2,"max_bitrate_bps":3,"target_fps":4,"width":1,"extra":[1]})"),
            (StreamProfile{1, 2, 4, "VP8", 3}));
}

TEST(StreamScale, FactorsOrderAndDefault) {
  const auto& cases = JsonEnumCases<StreamScale>::cases;
  // The case order and names are part of the wire format, and the sweep test above iterates these
  // cases.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].second, "standard");
  EXPECT_EQ(cases[1].second, "balanced");
  EXPECT_EQ(cases[2].second, "native");
  EXPECT_EQ(factor(StreamScale::standard), 1.0);
  EXPECT_EQ(factor(StreamScale::balanced), 1.5);
  EXPECT_EQ(factor(StreamScale::native), 2.0);
  EXPECT_EQ(StreamScale::default_scale, StreamScale::balanced);
  EXPECT_EQ(encodeJson(StreamScale::default_scale), Json("balanced"));
}

TEST(StreamScale, ConstructionFromNameIsExact) {
  // Lookup by name is exact, so case and a trailing space matter. An unknown name gives nullopt
  // rather than a default, while decodeJson throws instead.
  EXPECT_EQ(caseNamed<StreamScale>("native"), StreamScale::native);
  EXPECT_EQ(caseNamed<StreamScale>("Native"), std::nullopt);
  EXPECT_EQ(caseNamed<StreamScale>("native "), std::nullopt);
  EXPECT_EQ(caseNamed<StreamScale>(""), std::nullopt);
  EXPECT_THROW(decodeJson<StreamScale>(Json("huge")), JsonError);
  EXPECT_THROW(decodeJson<StreamScale>(Json(1)), JsonError);
}

}  // namespace
}  // namespace kv::core
