/*
 * Checks VULGzip's compression and inflation: the output is a gzip member that inflates back to
 * its input, zlib-wrapped input inflates too, empty input gives nothing without an error, and each
 * failure row reports its error domain, code and user-info entry.
 */
#include "quenda/core/vul_gzip.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace kv::quenda {
namespace {

Bytes sample() {
  std::string text;
  // Repetitive text of 500 numbered words, so half of its gzip output is still a started but
  // unfinished stream.
  for (int i = 0; i < 500; ++i) text += "heartbeat " + std::to_string(i) + " ";
  return bytesOf(text);
}

Bytes zlibWrapped(const Bytes& data) {
  // compress() writes a zlib header rather than a gzip one; compressBound gives the largest
  // possible size, and the buffer is then cut to what was written.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(size);
  return out;
}

TEST(VULGzip, RoundTripGivesTheInputBack) {
  const Bytes input = sample();
  QNDError error;
  const auto gzipped = VULGzip::dataByGzippingData(input, &error);
  ASSERT_TRUE(gzipped);
  ASSERT_GE(gzipped->size(), 2u);
  EXPECT_EQ((*gzipped)[0], 0x1f);  // a gzip member, not a bare zlib stream
  EXPECT_EQ((*gzipped)[1], 0x8b);
  EXPECT_EQ(VULGzip::dataByInflatingGzippedData(*gzipped, &error), input);
}

TEST(VULGzip, InflatesZlibWrappedDataToo) {
  EXPECT_EQ(VULGzip::dataByInflatingGzippedData(zlibWrapped(sample())), sample());
}

TEST(VULGzip, EmptyInputGivesNothingAndNoError) {
  QNDError error;
  EXPECT_FALSE(VULGzip::dataByGzippingData({}, &error));
  EXPECT_FALSE(VULGzip::dataByInflatingGzippedData({}, &error));
  EXPECT_TRUE(error.domain.empty());
}

struct InflateFailure {
  const char* name;
  // Built on demand, since making some inputs calls VULGzip itself.
  std::function<Bytes()> input;
  long code;
  const char* info_key;
  long long info_value;
};

const InflateFailure kFailures[] = {
    {"two concatenated members: the second one is left over",
     [] {
       Bytes first = *VULGzip::dataByGzippingData(bytesOf("first member"));
       // The expected left-over count is this member's compressed size, got by gzipping the same
       // text again.
       Bytes second = *VULGzip::dataByGzippingData(bytesOf("the second, longer member"));
       first.insert(first.end(), second.begin(), second.end());
       return first;
     },
     1026, "VULNSDataZlibRemainingBytesKey",
     static_cast<long long>(VULGzip::dataByGzippingData(bytesOf("the second, longer member"))->size())},
    {"a truncated stream", [] {
       Bytes whole = *VULGzip::dataByGzippingData(sample());
       // Keeping half the bytes ends the input before the stream does.
       whole.resize(whole.size() / 2);
       return whole;
     },
     1025, "VULNSDataZlibErrorKey", Z_BUF_ERROR},
    {"bytes that are not compressed", [] { return bytesOf("this is plain text, not a gzip stream at all"); }, 1025,
     "VULNSDataZlibErrorKey", Z_DATA_ERROR},
};

class InflateFailures : public ::testing::TestWithParam<InflateFailure> {};

TEST_P(InflateFailures, ReportTheirErrorAndNoOutput) {
  const auto& row = GetParam();
  QNDError error;
  EXPECT_FALSE(VULGzip::dataByInflatingGzippedData(row.input(), &error)) << row.name;
  EXPECT_EQ(error.domain, kVULNSDataZlibErrorDomain);
  EXPECT_EQ(error.code, row.code) << row.name;
  ASSERT_TRUE(error.user_info.contains(row.info_key)) << row.name;
  EXPECT_EQ(error.user_info[row.info_key].get<long long>(), row.info_value) << row.name;
}

// Cases are named row0, row1 and so on by table position.
INSTANTIATE_TEST_SUITE_P(Table, InflateFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(VULGzip, GarbageCarriesZlibsMessage) {
  QNDError error;
  EXPECT_FALSE(VULGzip::dataByInflatingGzippedData(bytesOf("garbage garbage garbage"), &error));
  EXPECT_FALSE(error.localizedDescription().empty());
  // Expects zlib's own message, which for this input mentions the header.
  EXPECT_NE(error.localizedDescription().find("header"), std::string::npos) << error.localizedDescription();
}

TEST(VULGzip, ErrorsAreOnlySetWhenAskedFor) {
  // With a null error pointer the failure still shows as no output.
  EXPECT_FALSE(VULGzip::dataByInflatingGzippedData(bytesOf("garbage"), nullptr));
}

}  // namespace
}  // namespace kv::quenda
