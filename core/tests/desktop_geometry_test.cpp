/*
 * Exercises the JSON wire form and value rules of DesktopPoint, DesktopRect and DisplayGeometry.
 * decodeWire needs every key with the right type and throws JsonError otherwise. It skips extra
 * keys and keeps the full range of the unsigned id and revision, while writing refuses non-finite
 * numbers. Equality follows double comparison, and DisplayGeometry::isValid bounds the pixel sizes
 * and the scale.
 */
#include "core/desktop_geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DesktopPointJson, RoundTripsAndNeedsBothCoordinates) {
  const DesktopPoint p{0.25, 0.75};
  EXPECT_EQ(decodeWire<DesktopPoint>(encodeWire(p)), p);
  // A missing y and a y sent as a string both fail rather than falling back to a default.
  EXPECT_THROW(decodeWire<DesktopPoint>(R"({"x":0.5})"), JsonError);
  EXPECT_THROW(decodeWire<DesktopPoint>(R"({"x":0.5,"y":"1"})"), JsonError);
  // Unknown keys such as z are skipped.
  EXPECT_EQ(decodeWire<DesktopPoint>(R"({"x":1,"y":0,"z":3})"), (DesktopPoint{1, 0}));
}

TEST(DesktopRectJson, RoundTripsAndNeedsEveryKey) {
  // A negative x and the half in 900.5 survive the round trip like any other finite value.
  const DesktopRect r{-1440, 0, 1440, 900.5};
  EXPECT_EQ(decodeWire<DesktopRect>(encodeWire(r)), r);
  EXPECT_THROW(decodeWire<DesktopRect>(R"({"x":0,"y":0,"width":10})"), JsonError);
}

TEST(DisplayGeometryJson, NestsTheBoundsAndKeepsWideIntegers) {
  // The display id is the largest std::uint32_t and the revision the largest std::uint64_t. A
  // double cannot hold 2^64 - 1 exactly, so the round trip below holds only if both come back as
  // exact integers.
  const DisplayGeometry g{4'294'967'295u, {0, 25, 1512, 982}, 3024, 1964, 2.0,
                          std::numeric_limits<std::uint64_t>::max()};
  const Json json = g.toJson();
  EXPECT_TRUE(json.at("logical_bounds").is_object());
  // Exactly six keys, because the bounds stay nested under logical_bounds instead of being
  // flattened.
  EXPECT_EQ(json.size(), 6u);
  for (const char* key : {"display_id", "logical_bounds", "pixel_width", "pixel_height", "scale", "revision"})
    EXPECT_TRUE(json.contains(key)) << key;
  EXPECT_EQ(decodeWire<DisplayGeometry>(encodeWire(g)), g);
}

TEST(DisplayGeometryJson, RejectsBadFields) {
  const std::string bounds = R"("logical_bounds":{"x":0,"y":0,"width":1,"height":1})";
  // Rejected in turn: a negative id, an id one past the std::uint32_t range, a negative revision,
  // bounds missing keys, and no scale.
  for (const std::string& text : std::vector<std::string>{
           R"({"display_id":-1,)" + bounds + R"(,"pixel_width":1,"pixel_height":1,"scale":1,"revision":0})",
           R"({"display_id":4294967296,)" + bounds + R"(,"pixel_width":1,"pixel_height":1,"scale":1,"revision":0})",
           R"({"display_id":1,)" + bounds + R"(,"pixel_width":1,"pixel_height":1,"scale":1,"revision":-1})",
           R"({"display_id":1,"logical_bounds":{"x":0},"pixel_width":1,"pixel_height":1,"scale":1,"revision":0})",
           R"({"display_id":1,)" + bounds + R"(,"pixel_width":1,"pixel_height":1,"revision":0})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeWire<DisplayGeometry>(text), JsonError);
  }
}

TEST(DisplayGeometry, ValidOnlyWithUsablePixelSizesAndScale) {
  // Only the pixel sizes and the scale vary; id, bounds and revision stay fixed.
  const auto geometry = [](std::int64_t width, std::int64_t height, double scale) {
    return DisplayGeometry{1, {0, 0, 100, 100}, width, height, scale, 0};
  };
  // The accepted range shown by the rows: each pixel side from 1 to 16384, and a scale that is
  // positive and finite, with 0.5 allowed.
  EXPECT_TRUE(geometry(1, 1, 0.5).isValid());
  EXPECT_TRUE(geometry(16'384, 16'384, 3).isValid());
  for (const DisplayGeometry& g : {geometry(0, 1080, 2), geometry(1920, 0, 2), geometry(16'385, 1080, 2),
                                   geometry(1920, 16'385, 2), geometry(-1920, 1080, 2), geometry(1920, 1080, 0),
                                   geometry(1920, 1080, -1), geometry(1920, 1080, kNaN),
                                   geometry(1920, 1080, std::numeric_limits<double>::infinity())}) {
    // The list has no names, so the message reports the failing sizes and scale.
    EXPECT_FALSE(g.isValid()) << g.pixel_width << " x " << g.pixel_height << " at " << g.scale;
  }
}

TEST(DesktopGeometry, NaNFieldsMakeValuesUnequal) {
  // NaN never equals itself, so a value holding one is unequal even to an identical copy.
  EXPECT_NE((DesktopPoint{kNaN, 0}), (DesktopPoint{kNaN, 0}));
  EXPECT_NE((DesktopRect{0, 0, kNaN, 1}), (DesktopRect{0, 0, kNaN, 1}));
  // 0.0 and -0.0 compare equal, so a signed zero does not make points differ.
  EXPECT_EQ((DesktopPoint{0.0, 1}), (DesktopPoint{-0.0, 1}));
}

TEST(DesktopGeometry, NonFiniteValuesCannotBeWritten) {
  EXPECT_THROW(encodeWire(DesktopPoint{kNaN, 0}), JsonError);
  // A default DisplayGeometry whose only change is an infinite scale still fails to encode.
  DisplayGeometry g;
  g.scale = std::numeric_limits<double>::infinity();
  EXPECT_THROW(encodeWire(g), JsonError);
}

}  // namespace
}  // namespace kv::core
