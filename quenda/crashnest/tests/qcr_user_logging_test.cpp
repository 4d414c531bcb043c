// User logs, custom keys and non-fatal errors in a process whose crash-time context is set up.

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/tests/context_environment.h"

namespace kv::quenda {
namespace {

// Waits for the work queued on the logging queue so far (compactions, swap checks).
void flushLoggingQueue() { QCRExecuteOnLoggingQueue([] {}); }

std::filesystem::path reportFile(const char* name) { return testing::contextReportDirectory() / name; }

nlohmann::json sectionsOf(const char* name) {
  return QCRFileReadSections(reportFile(name).string(), false).value_or(nlohmann::json::array());
}

const QCRUserLoggingKVStorage* userStore() { return &qcrContext.readonly->logging.userKVStorage; }

QCRKeyValues userKeys() {
  flushLoggingQueue();
  return QCRUserLoggingGetCompactedKVEntries(userStore(), true).value_or(QCRKeyValues::object());
}

// Every test starts from empty stores (the context is the process's, shared by the tests).
class QCRUserLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    flushLoggingQueue();
    const QCRUserLoggingReadOnlyState& state = qcrContext.readonly->logging;
    for (const char* path : {state.userKVStorage.incrementalPath, state.userKVStorage.compactedPath,
                             state.internalKVStorage.incrementalPath, state.internalKVStorage.compactedPath,
                             state.logStorage.aPath, state.logStorage.bPath, state.errorStorage.aPath,
                             state.errorStorage.bPath}) {
      std::filesystem::remove(path);
    }
    QCRUserLoggingWritableState& writable = qcrContext.writable->logging;
    writable.activeUserLogPath.store(state.logStorage.aPath);
    writable.activeErrorLogPath.store(state.errorStorage.aPath);
    writable.userKVCount.store(0);
    writable.internalKVCount.store(0);
    writable.errorsCount.store(0);
  }
};

TEST_F(QCRUserLogging, TheSixtyFourthKeyCompactsAndCompactionKeepsTheMaximumCount) {
  for (int i = 0; i < 64; ++i) {
    QCRUserLoggingRecordUserKeyValue("key" + std::to_string(i), "value" + std::to_string(i));
    if (i == 62) {
      flushLoggingQueue();
      EXPECT_TRUE(std::filesystem::exists(reportFile("user_incremental_kv.qcrrecord")));
      EXPECT_FALSE(std::filesystem::exists(reportFile("user_compacted_kv.qcrrecord")));
    }
  }
  auto keys = userKeys();
  EXPECT_FALSE(std::filesystem::exists(reportFile("user_incremental_kv.qcrrecord")));
  EXPECT_EQ(sectionsOf("user_compacted_kv.qcrrecord").size(), 64u);
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(keys["key0"], "value0");
  EXPECT_EQ(keys["key63"], "value63");

  // Ten more keys and the removal of one: 73 keys, of which a compaction keeps 64.
  for (int i = 64; i < 74; ++i) QCRUserLoggingRecordUserKeyValue("key" + std::to_string(i), "v");
  QCRUserLoggingRecordUserKeyValue("key0", nullptr);
  keys = userKeys();
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_FALSE(keys.contains("key0"));
  EXPECT_EQ(sectionsOf("user_compacted_kv.qcrrecord").size(), 64u);
  EXPECT_NE(testing::sdkLogContents().find("Truncating 9 keys from KV set, which is above max 64"), std::string::npos);
}

TEST_F(QCRUserLogging, ARemovalForcesACompactionThatDropsTheKey) {
  QCRUserLoggingRecordUserKeysAndValues(QCRKeyValues{{"a", "1"}, {"b", "2"}, {"n", 5}, {"t", true}});
  flushLoggingQueue();
  const auto incremental = sectionsOf("user_incremental_kv.qcrrecord");
  ASSERT_EQ(incremental.size(), 4u);
  EXPECT_EQ(incremental[0]["kv"]["key"], QCRFileHexEncodeString("a"));
  EXPECT_EQ(incremental[2]["kv"]["value"], QCRFileHexEncodeString("5")) << "values are stored as their description";

  QCRUserLoggingRecordUserKeyValue("a", nullptr);
  EXPECT_EQ(userKeys(), (QCRKeyValues{{"b", "2"}, {"n", "5"}, {"t", "true"}}));
  EXPECT_FALSE(std::filesystem::exists(reportFile("user_incremental_kv.qcrrecord")));
  const auto compacted = sectionsOf("user_compacted_kv.qcrrecord");
  ASSERT_EQ(compacted.size(), 3u);
  EXPECT_EQ(compacted[0]["kv"]["key"], QCRFileHexEncodeString("b")) << "compacted files hold the hex text";
}

TEST_F(QCRUserLogging, ADictionaryWithAnInvalidKeyWritesNothing) {
  QCRUserLoggingRecordUserKeysAndValues(QCRKeyValues{{"good", "1"}, {"", "2"}});
  QCRUserLoggingRecordUserKeysAndValues(QCRKeyValues::array({1, 2}));
  QCRUserLoggingRecordUserKeysAndValues(QCRKeyValues::object());
  QCRUserLoggingRecordUserKeyValue("", "value");
  flushLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(reportFile("user_incremental_kv.qcrrecord")));
  const std::string log = testing::sdkLogContents();
  EXPECT_NE(log.find("User provided bad key\n"), std::string::npos);
  EXPECT_NE(log.find("User provided bad key/value dictionary"), std::string::npos);
  EXPECT_NE(log.find("User provided empty key/value dictionary"), std::string::npos);
}

TEST_F(QCRUserLogging, TheEighthErrorSwapsToTheBFile) {
  ASSERT_EQ(platform::replaceFileAtomically(reportFile("errors_b.qcrrecord"), "{\"error\":{\"stale\":true}}\n", 0644), 0);
  for (int i = 1; i <= 8; ++i) {
    QCRUserLoggingRecordError(QNDError("com.example", i, {{"reason", "r"}}), {{"extra", 7}}, std::nullopt, {1, 2, 3},
                              1000 + i);
  }
  flushLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(reportFile("errors_b.qcrrecord"))) << "the older B file is deleted";
  EXPECT_STREQ(qcrContext.writable->logging.activeErrorLogPath.load(), reportFile("errors_b.qcrrecord").c_str());
  const auto a = sectionsOf("errors_a.qcrrecord");
  ASSERT_EQ(a.size(), 8u);
  const auto& first = a[0]["error"];
  EXPECT_EQ(first["domain"], QCRFileHexEncodeString("com.example"));
  EXPECT_EQ(first["code"], 1);
  EXPECT_EQ(first["time"], 1001);
  EXPECT_EQ(first["stacktrace"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(first["info"], nlohmann::json::array({{QCRFileHexEncodeString("reason"), QCRFileHexEncodeString("r")}}));
  EXPECT_EQ(first["extra_info"], nlohmann::json::array({{QCRFileHexEncodeString("extra"), QCRFileHexEncodeString("7")}}));

  QCRUserLoggingRecordError(QNDError("com.example", 9), nlohmann::json::object(), std::nullopt, {}, 1009);
  QCRUserLoggingRecordError(std::nullopt, nlohmann::json::object(), std::nullopt, {}, 1010);
  flushLoggingQueue();
  const auto b = sectionsOf("errors_b.qcrrecord");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["error"]["code"], 9);
  EXPECT_FALSE(b[0]["error"].contains("info"));
  EXPECT_EQ(sectionsOf("errors_a.qcrrecord").size(), 8u);
}

TEST_F(QCRUserLogging, ALongLogLineIsCutToTheMaximumSizeAndFillsItsFile) {
  QCRLog(std::string(70000, 'x'));
  flushLoggingQueue();
  const auto a = sectionsOf("log_a.qcrrecord");
  ASSERT_EQ(a.size(), 1u);
  const auto message = QCRFileHexDecodeString(a[0]["log"]["msg"].get<std::string>());
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, std::string(64000, 'x'));
  EXPECT_GT(a[0]["log"]["time"].get<std::uint64_t>(), 1700000000000u);

  // The A file now exceeds the maximum size: the next line goes to B.
  QCRLog("next {}", 2);
  flushLoggingQueue();
  const auto b = sectionsOf("log_b.qcrrecord");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["log"]["msg"], QCRFileHexEncodeString("next 2"));
  EXPECT_EQ(sectionsOf("log_a.qcrrecord").size(), 1u);
}

TEST_F(QCRUserLogging, InternalKeysGoToTheirOwnFiles) {
  QCRUserLoggingWriteInternalKeyValue("com.crashnest.user-id", "someone");
  QCRUserLoggingRecordInternalKeyValue("com.crashnest.other", 3);
  flushLoggingQueue();
  const auto internal = QCRUserLoggingGetCompactedKVEntries(&qcrContext.readonly->logging.internalKVStorage, true);
  ASSERT_TRUE(internal);
  EXPECT_EQ(*internal, (QCRKeyValues{{"com.crashnest.user-id", "someone"}, {"com.crashnest.other", "3"}}));
  EXPECT_FALSE(std::filesystem::exists(reportFile("user_incremental_kv.qcrrecord")));
}

}  // namespace
}  // namespace kv::quenda
