// The crash report as the transport carries it: what a report directory becomes on the wire.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_report_adapter.h"
#include "quenda/crashnest/tests/crash_child.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::outputOf;
using testing::TempDir;
using testing::TestHost;

void write(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A minimal reader of the wire form: the fields of one message in order, each as its tag and
// either its varint or its bytes.
struct Field {
  int tag = 0;
  std::uint64_t varint = 0;
  std::string bytes;
  bool delimited = false;
};

bool readVarint(const std::string& data, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(data[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

std::vector<Field> fields(const std::string& data) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::uint64_t key = 0;
    if (!readVarint(data, at, key)) return {};
    Field field;
    field.tag = static_cast<int>(key >> 3);
    if ((key & 7) == 0) {
      if (!readVarint(data, at, field.varint)) return {};
    } else if ((key & 7) == 2) {
      std::uint64_t length = 0;
      if (!readVarint(data, at, length) || at + length > data.size()) return {};
      field.delimited = true;
      field.bytes = data.substr(at, length);
      at += length;
    } else {
      return {};
    }
    out.push_back(std::move(field));
  }
  return out;
}

class ReportAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(report_); }

  std::string encode() {
    QCRReportAdapter adapter(report_.string(), "1:123:linux:abc", "INSTALL-UUID", "fid-9", "token-7");
    const Bytes bytes = adapter.transportBytes();
    return std::string(bytes.begin(), bytes.end());
  }

  TestHost host_;
  TempDir dir_;
  fs::path report_ = dir_.path() / "0123456789abcdef0123456789abcdef";
};

TEST_F(ReportAdapterTest, CarriesTheFactsAndEveryRecordFileWholeEvenPastSixtyFourKiB) {
  write(report_ / "metadata.qcrrecord",
        "{\"identity\":{\"build_version\":\"12.1.0\",\"app_quality_session_id\":\"sess-1\"}}\n"
        "not json\n"
        "{\"host\":{\"platform\":\"Mac\"},\"application\":{\"build_version\":\"42\",\"display_version\":\"1.4\"}}\n");
  write(report_ / "exception.qcrrecord", "{\"exception\":{}}\n");
  write(report_ / "binary_images.qcrrecord", "{\"binary_image\":{}}\n");
  write(report_ / "signal.qcrrecord.SYMBOLICATED", "{\"threads\":[]}\n");
  write(report_ / "sdk.log", "not sent");
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "{\"frame\":" + std::to_string(i) + ",\"pc\":" + std::to_string(i * 7919) + "}\n";
  write(report_ / "Threads.qcrrecord", big);

  const std::string wire = encode();
  std::map<int, std::vector<Field>> by_tag;
  for (Field& field : fields(wire)) by_tag[field.tag].push_back(std::move(field));
  ASSERT_FALSE(by_tag.empty());
  EXPECT_EQ(by_tag[1].at(0).bytes, "12.1.0");
  EXPECT_EQ(by_tag[3].at(0).bytes, "1:123:linux:abc");
  EXPECT_EQ(by_tag[4].at(0).varint, 5u);
  EXPECT_EQ(by_tag[5].at(0).bytes, "INSTALL-UUID");
  EXPECT_EQ(by_tag[6].at(0).bytes, "42");
  EXPECT_EQ(by_tag[7].at(0).bytes, "1.4");
  EXPECT_EQ(by_tag[16].at(0).bytes, "fid-9");
  EXPECT_EQ(by_tag[17].at(0).bytes, "sess-1");
  EXPECT_EQ(by_tag[19].at(0).bytes, "token-7");
  ASSERT_EQ(by_tag[10].size(), 1u);

  // The files in case-insensitive name order, sdk.log left out, the big one byte for byte.
  std::vector<std::string> names;
  std::map<std::string, std::string> contents;
  for (const Field& file : fields(by_tag[10][0].bytes)) {
    ASSERT_EQ(file.tag, 1);
    const std::vector<Field> parts = fields(file.bytes);
    ASSERT_EQ(parts.size(), 2u);
    names.push_back(parts[0].bytes);
    contents[parts[0].bytes] = parts[1].bytes;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"binary_images.qcrrecord", "exception.qcrrecord", "metadata.qcrrecord",
                                             "signal.qcrrecord.SYMBOLICATED", "Threads.qcrrecord"}));
  EXPECT_EQ(contents["Threads.qcrrecord"].size(), big.size());
  EXPECT_TRUE(contents["Threads.qcrrecord"] == big);

  // The bad metadata line was named and skipped; the lines around it were used.
  EXPECT_TRUE(host_.log().contains("line (2)")) << host_.log().allText();

  // protoc, knowing nothing of the message, reads the same fields.
  const fs::path raw = dir_.path() / "report.bin";
  std::ofstream(raw, std::ios::binary) << wire;
  const std::string text = outputOf(std::string(KV_PROTOC) + " --decode_raw < " + raw.string());
  for (const char* expected : {"1: \"12.1.0\"", "3: \"1:123:linux:abc\"", "4: 5", "5: \"INSTALL-UUID\"", "6: \"42\"",
                               "7: \"1.4\"", "10 {", "16: \"fid-9\"", "17: \"sess-1\"", "19: \"token-7\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text.substr(0, 2000);
  }
}

TEST_F(ReportAdapterTest, MissingFactsAreWrittenEmptyAndAnUnknownPlatformIsLeftOut) {
  write(report_ / "metadata.qcrrecord", "{\"host\":{\"platform\":\"watchos\"}}\n");
  const std::vector<Field> wire = fields(encode());
  std::map<int, const Field*> by_tag;
  for (const Field& field : wire) by_tag[field.tag] = &field;
  EXPECT_EQ(by_tag.count(4), 0u);  // platform 0: not written
  for (int tag : {1, 6, 7, 17}) {
    ASSERT_EQ(by_tag.count(tag), 1u) << tag;
    EXPECT_TRUE(by_tag[tag]->delimited);
    EXPECT_EQ(by_tag[tag]->bytes, "") << tag;
  }
}

// A record with bytes but no line that reads as a record is as unusable as an empty one: it is
// no record (the report does not count it) and it stays out of the upload. The fatal on-demand
// marker, empty by design, is exempt.
TEST_F(ReportAdapterTest, ARecordWithoutAReadableLineIsNoRecordExceptTheFatalMarker) {
  const std::string signal = "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"name\":\"SIGSEGV\"}}\n";
  struct Row {
    const char* name;
    const char* file;
    std::string bytes;
    bool usable;
    std::string sent;  // when usable
  };
  const Row rows[] = {
      {"empty", "signal.qcrrecord", "", false, ""},
      {"line feeds only", "signal.qcrrecord", "\n\n\n", false, ""},
      {"damaged bytes", "signal.qcrrecord", std::string("\x00\x17\xff\xfe\x00garbage\n\x01", 14), false, ""},
      {"its only line cut short", "signal.qcrrecord", signal.substr(0, 30), false, ""},
      {"a line that is JSON but no record", "signal.qcrrecord", "[1,2,3]\n", false, ""},
      {"a cut line beside a whole one", "signal.qcrrecord", signal + signal.substr(0, 30), true, signal},
      {"the fatal marker, empty", "custom_fatal.qcrrecord", "", true, ""},
      {"the fatal marker, damaged", "custom_fatal.qcrrecord", "\x01\x02", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(report_);
    fs::create_directories(report_);
    write(report_ / "metadata.qcrrecord", "{\"identity\":{\"session_id\":\"s\"}}\n");
    write(report_ / row.file, row.bytes);

    const auto report = QCRInternalReport::reportWithPath(report_.string());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->isCrash(), row.usable);
    if (row.file == std::string("signal.qcrrecord")) {
      EXPECT_EQ(report->hasAnyEvents(), row.usable);
    }

    QCRReportAdapter adapter(report_.string(), "1:123:linux:abc", "INSTALL-UUID", "fid-9", "token-7");
    std::map<std::string, std::string> sent;
    for (const QCRReportFile& file : adapter.files()) {
      sent[file.name] = file.bytes ? std::string(file.bytes->begin(), file.bytes->end()) : "<no bytes field>";
    }
    if (!row.usable) {
      EXPECT_EQ(sent.count(row.file), 0u);
    } else {
      ASSERT_EQ(sent.count(row.file), 1u);
      EXPECT_EQ(sent[row.file], row.sent);
    }
  }
}

TEST(ReportAdapterPlatform, CodesAfterLowercasing) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"ios", 1}, {"IOS", 1}, {"tvos", 2}, {"Mac", 5}, {"mac", 5}, {"watchos", 0}, {"linux", 0}, {"", 0}};
  for (const auto& [name, code] : cases) EXPECT_EQ(QCRReportAdapter::protoPlatformFromString(name), code) << name;
}

}  // namespace
}  // namespace kv::quenda
