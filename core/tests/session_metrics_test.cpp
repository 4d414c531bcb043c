/*
 * Pins the JSON contract of SessionMetrics: three frame counters, an fps rate, a route label and
 * an optional frame age. Encoding writes keys in sorted order, leaves an absent frame age out and
 * refuses non-finite rates. Decoding needs the five required keys with the right types, accepts a
 * null frame age and ignores unknown keys. Equality compares every field, with doubles compared as
 * numbers, so a NaN field makes a record unequal even to itself.
 */
#include "core/session_metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// In order: captured 1200, received 1190, presented 1185, fps 59.94, route "local", and no frame
// age.
SessionMetrics sample() { return {1200, 1190, 1185, 59.94, "local", std::nullopt}; }

TEST(SessionMetrics, AbsentFrameAgeIsLeftOutAndReadsBackEqual) {
  const auto text = encodeWire(sample());
  EXPECT_EQ(text, R"({"captured_frames":1200,"fps":59.94,"presented_frames":1185,"received_frames":1190,)"
                  R"("route_type":"local"})");
  EXPECT_EQ(decodeWire<SessionMetrics>(text), sample());
}

TEST(SessionMetrics, PresentFrameAgeRoundTrips) {
  SessionMetrics m = sample();
  m.frame_age_ms = 33.5;
  // The largest uint64 must be written and read back as the exact integer 18446744073709551615.
  m.captured_frames = std::numeric_limits<std::uint64_t>::max();
  m.route_type = "relay \xE2\x86\x92 turn";  // any text, written as raw UTF-8
  const auto text = encodeWire(m);
  EXPECT_NE(text.find("\"frame_age_ms\":33.5"), std::string::npos);
  EXPECT_NE(text.find("\"captured_frames\":18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("relay \xE2\x86\x92 turn"), std::string::npos);
  EXPECT_EQ(decodeWire<SessionMetrics>(text), m);
}

struct DecodeRow {
  const char* name;
  const char* json;
  bool decodes;
};

class SessionMetricsDecoding : public testing::TestWithParam<DecodeRow> {};

TEST_P(SessionMetricsDecoding, RequiresTheFiveKeys) {
  if (GetParam().decodes) EXPECT_NO_THROW(decodeWire<SessionMetrics>(GetParam().json));
  else EXPECT_THROW(decodeWire<SessionMetrics>(GetParam().json), JsonError);
}

// Counters must be non-negative integers that fit in 64 bits, so -1, 2^64, 1.5 and 1e300 all fail.
// route_type must be present as a string, and fps and frame_age_ms must be numbers. frame_age_ms
// may be null or left out, and extra keys, even one holding an array of objects, are skipped.
const DecodeRow kDecodeRows[] = {
    {"complete", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"relay"})", true},
    {"frame_age_null", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x","frame_age_ms":null})", true},
    {"unknown_key", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x","extra":[{}]})", true},
    {"without_route_type", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30})", false},
    {"route_type_null", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":null})", false},
    {"negative_captured_frames", R"({"captured_frames":-1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x"})", false},
    {"captured_frames_2_to_64", R"({"captured_frames":18446744073709551616,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x"})", false},
    {"fractional_counter", R"({"captured_frames":1.5,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x"})", false},
    {"huge_double_counter", R"({"captured_frames":1e300,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x"})", false},
    {"fps_string", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":"30","route_type":"x"})", false},
    {"frame_age_string", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":"x","frame_age_ms":"1"})", false},
    {"route_type_number", R"({"captured_frames":1,"received_frames":2,"presented_frames":3,"fps":30,"route_type":5})", false},
    {"array", R"([1,2,3])", false},
};
INSTANTIATE_TEST_SUITE_P(Rows, SessionMetricsDecoding, testing::ValuesIn(kDecodeRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SessionMetrics, NanFpsMakesRecordsUnequal) {
  SessionMetrics a = sample();
  a.fps = kNaN;
  const SessionMetrics b = a;
  // A copy with a NaN fps is unequal to its source, and a record with a NaN frame age is unequal
  // even to itself.
  EXPECT_NE(a, b);
  SessionMetrics c = sample();
  c.frame_age_ms = kNaN;
  EXPECT_NE(c, c);
}

TEST(SessionMetrics, EqualityComparesEveryField) {
  EXPECT_EQ(sample(), sample());
  SessionMetrics m = sample();
  m.frame_age_ms = 0;
  EXPECT_NE(m, sample());  // absent equals only absent
  m = sample();
  // Route labels compare case-sensitively, so "Local" differs from "local".
  m.route_type = "Local";
  EXPECT_NE(m, sample());
  m = sample();
  m.presented_frames += 1;
  EXPECT_NE(m, sample());
}

TEST(SessionMetrics, RefusesToWriteNonFiniteRates) {
  SessionMetrics m = sample();
  m.fps = std::numeric_limits<double>::infinity();
  // Infinite fps and NaN frame age throw JsonError, since JSON numbers cannot express either
  // value.
  EXPECT_THROW(encodeWire(m), JsonError);
  m = sample();
  m.frame_age_ms = kNaN;
  EXPECT_THROW(encodeWire(m), JsonError);
}

}  // namespace
}  // namespace kv::core
