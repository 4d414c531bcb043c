#include "quenda/crashnest/qcr_byte_utilities.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_application.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

TEST(QCRHex, WritesTwoLowercaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0x0f};
  char out[7];
  std::memset(out, 'z', sizeof out);
  QCRSafeHexToString(bytes, 3, out);
  EXPECT_STREQ(out, "00ab0f");

  // Null bytes or no length leave the buffer empty (and zeroed); a null buffer is ignored.
  char empty[7];
  std::memset(empty, 'z', sizeof empty);
  QCRSafeHexToString(nullptr, 3, empty);
  EXPECT_EQ(std::string(empty, sizeof empty), std::string(7, '\0'));
  QCRSafeHexToString(bytes, 0, empty);
  EXPECT_STREQ(empty, "");
  QCRSafeHexToString(bytes, 3, nullptr);

  char two[2] = {'z', 'z'};
  QCRHexFromByte(0xf0, two);
  EXPECT_EQ(std::string(two, 2), "f0");
  QCRHexFromByte(0xf0, nullptr);

  EXPECT_EQ(QCRNSDataPrettyDescription(Bytes{0x00, 0xab, 0x0f}), "00ab0f");
}

TEST(QCRHash, GivesDigestsAsHexText) {
  EXPECT_EQ(QCRHashNSData({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(QCRHashBytes("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(QCR256HashNSData({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(QCR256HashBytes("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(QCRHash, EnumeratesTheDataAsOneRange) {
  const Bytes data{1, 2, 3};
  int calls = 0;
  QCREnumerateByteRangesOfNSDataUsingBlock(data, [&](const std::uint8_t* bytes, std::size_t offset, std::size_t length, bool&) {
    ++calls;
    EXPECT_EQ(bytes, data.data());
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 3u);
  });
  EXPECT_EQ(calls, 1);
}

TEST(QCRUUID, GeneratedHaveDashesAndConvertedHaveNone) {
  const std::string uuid = QCRGenerateUUID();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << uuid;
  EXPECT_NE(QCRGenerateUUID(), uuid);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(QCRUUIDToNSString(bytes), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(QCRSDK, NamesItselfWithItsVersion) {
  EXPECT_EQ(QCRSDKVersion(), "13.1.1");
  EXPECT_EQ(QCRSDKGeneratorName(), "Crashnest macOS SDK/13.1.1");
}

TEST(QCRHost, FactsComeFromTheRunningSystem) {
  const QCROperatingSystemVersion version = QCRHostGetOSVersion();
  EXPECT_GT(version.major, 0);
  EXPECT_EQ(QCRHostOSDisplayVersion(),
            std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch));
  const auto build = QCRHostOSBuildVersion();
  ASSERT_TRUE(build);
  EXPECT_FALSE(build->empty());
  EXPECT_LT(build->size(), 128u);
  EXPECT_FALSE(QCRHostModelInfo().empty());
}

TEST(QCRApplication, TellsTheBundleFacts) {
  testing::TestHost host;
  QNDHostInfo info = host.info();
  info.main_bundle.bundle_identifier = "dev/kestrelvane/host";
  info.main_bundle.info_dictionary = {{"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "1.2"},
                                      {"CFBundleName", "Kestrelvane"}};
  host.install(info);
  EXPECT_EQ(QCRApplicationGetBundleIdentifier(), "dev_kestrelvane_host");
  EXPECT_EQ(QCRApplicationGetSDKBundleID(), "com.velloran.quenda.crashnest.mac");
  EXPECT_EQ(QCRApplicationGetPlatform(), "mac");
  EXPECT_EQ(QCRApplicationGetQuendaPlatform(), "macos");
  EXPECT_EQ(QCRApplicationGetBundleVersion(), "42");
  EXPECT_EQ(QCRApplicationGetShortBundleVersion(), "1.2");
  EXPECT_EQ(QCRApplicationGetName(), "Kestrelvane");
  EXPECT_EQ(QCRApplicationExtensionPointIdentifier(), std::nullopt);
  EXPECT_EQ(QCRApplicationInstallationSource(), 1);

  info.main_bundle.info_dictionary = {{"CFBundleVersion", "42"},
                                      {"CFBundleDisplayName", "Shown"},
                                      {"CFBundleName", "Kestrelvane"},
                                      {"NSExtension", {{"NSExtensionPointIdentifier", "com.example.point"}}}};
  const auto receipt = host.root() / "receipt";
  std::ofstream(receipt) << "r";
  info.app_store_receipt_url = "file://" + receipt.string();
  host.install(info);
  EXPECT_EQ(QCRApplicationGetName(), "Shown");
  EXPECT_EQ(QCRApplicationExtensionPointIdentifier(), "com.example.point");
  EXPECT_TRUE(QCRApplicationHasAppStoreReceipt());
  EXPECT_EQ(QCRApplicationInstallationSource(), 4);

  info.main_bundle.info_dictionary = {{"CFBundleVersion", "42"}, {"NSExtension", "not a dictionary"}};
  host.install(info);
  EXPECT_EQ(QCRApplicationGetName(), "42");
  EXPECT_EQ(QCRApplicationExtensionPointIdentifier(), std::nullopt);
}

TEST(QCRApplication, AnActivityRunsItsBlockOnceAndKeepsItsOptions) {
  int runs = 0;
  QCRApplicationActivity(kQCRActivitySuddenTerminationDisabled | kQCRActivityAutomaticTerminationDisabled, "upload",
                         [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  const QCRApplicationActivityToken activity = QCRApplicationBeginActivity(0x4000, "upload");
  EXPECT_EQ(activity.options, 0x4000u);
  EXPECT_EQ(activity.reason, "upload");
  QCRApplicationEndActivity(activity);
}

}  // namespace
}  // namespace kv::quenda
