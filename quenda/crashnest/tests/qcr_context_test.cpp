// The crash-time context: the allocator's layout and rounding, and set-up in a real child
// process (guard pages, write protection, alternate stacks, the records set-up writes).

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_allocator.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/tests/crash_child.h"

namespace kv::quenda {
namespace {

std::string contentsOf(const std::filesystem::path& path) { return platform::readWholeFile(path).bytes; }

TEST(QCRAllocator, RegionSizesAreWholePagesPlusOne) {
  struct Case {
    std::size_t requested, page, expected;
  };
  for (const Case& c : std::vector<Case>{{0, 4096, 0},
                                         {1, 4096, 4096},
                                         {4095, 4096, 4096},
                                         {4096, 4096, 8192},
                                         {4097, 4096, 8192},
                                         {8192, 4096, 12288},
                                         {16384, 16384, 32768},
                                         {100, 16384, 16384}}) {
    EXPECT_EQ(QCRAllocatorRegionSize(c.requested, c.page), c.expected) << c.requested << " on pages of " << c.page;
  }
}

TEST(QCRAllocator, EveryAllocationIsRoundedToSixteenBytes) {
  QCRAllocator* allocator = QCRAllocatorCreate(4096, 4096);
  ASSERT_NE(allocator, nullptr);
  struct Case {
    std::size_t size, taken;
  };
  for (const Case& c : std::vector<Case>{{1, 16}, {15, 16}, {16, 16}, {17, 32}, {31, 32}, {33, 48}, {0, 0}}) {
    for (int type : {kQCRAllocationTypeReadOnly, kQCRAllocationTypeWritable}) {
      auto* first = static_cast<char*>(QCRAllocatorSafeAllocate(allocator, c.size, type));
      auto* second = static_cast<char*>(QCRAllocatorSafeAllocate(allocator, 8, type));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);
      EXPECT_EQ(static_cast<std::size_t>(second - first), c.taken) << c.size << " bytes, region " << type;
    }
  }
  // An odd-length string, then a 64-bit atomic: aligned.
  QCRAllocatorSafeAllocate(allocator, 7, kQCRAllocationTypeWritable);
  auto* counter = static_cast<std::atomic<std::uint64_t>*>(
      QCRAllocatorSafeAllocate(allocator, sizeof(std::atomic<std::uint64_t>), kQCRAllocationTypeWritable));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(counter) % alignof(std::atomic<std::uint64_t>), 0u);
  EXPECT_EQ(QCRAllocatorSafeAllocate(allocator, 8, 2), nullptr);
}

TEST(QCRAllocator, RegionsFollowTheGuardPagesAndFullRegionsFallBackToCalloc) {
  const std::size_t page = QCRHostGetPageSize();
  QCRAllocator* allocator = QCRAllocatorCreate(page, 0);
  ASSERT_NE(allocator, nullptr);
  const auto buffer = reinterpret_cast<std::uintptr_t>(allocator->buffer);
  EXPECT_EQ(allocator->writableRegion.start, buffer + page);
  EXPECT_EQ(allocator->writableRegion.size, 2 * page);
  EXPECT_EQ(allocator->readableRegion.start, allocator->writableRegion.start + 2 * page + page);
  EXPECT_EQ(allocator->bufferSize, page + 2 * page + page + allocator->readableRegion.size + page);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(allocator), allocator->readableRegion.start);

  void* inside = QCRAllocatorSafeAllocate(allocator, 2 * page - 64, kQCRAllocationTypeWritable);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inside), allocator->writableRegion.start);
  void* outside = QCRAllocatorSafeAllocate(allocator, 128, kQCRAllocationTypeWritable);
  ASSERT_NE(outside, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(outside);
  EXPECT_TRUE(address < buffer || address >= buffer + allocator->bufferSize) << "a full region hands out calloc memory";
  std::free(outside);

  EXPECT_TRUE(QCRAllocatorProtect(allocator));
  EXPECT_TRUE(QCRAllocatorProtect(allocator));
  void* late = QCRAllocatorSafeAllocate(allocator, 16, kQCRAllocationTypeReadOnly);
  ASSERT_NE(late, nullptr);
  const auto late_address = reinterpret_cast<std::uintptr_t>(late);
  EXPECT_TRUE(late_address < buffer || late_address >= buffer + allocator->bufferSize);
  std::free(late);
  EXPECT_TRUE(QCRAllocatorUnprotect(allocator));
}

TEST(QCRHost, PageSizeIsClampedToTheCeiling) {
  struct Case {
    long reported;
    bool translated;
    std::size_t expected;
  };
  for (const Case& c : std::vector<Case>{{4096, false, 4096},
                                         {16384, false, 4096},
                                         {16384, true, 16384},
                                         {2048, false, 4096},
                                         {-1, false, 4096},
                                         {-1, true, 16384},
                                         {65536, true, 16384}}) {
    EXPECT_EQ(QCRHostClampPageSize(c.reported, c.translated), c.expected) << c.reported << " " << c.translated;
  }
}

class QCRContextChild : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
    report_ = home_.path() / "reports" / "0123456789abcdef0123456789abcdef";
    root_ = home_.path() / "root";
    std::filesystem::create_directories(report_);
    std::filesystem::create_directories(root_);
  }

  // Runs "context-init" and returns its "name value" lines.
  std::map<std::string, std::string> initialize(bool attached) {
    std::vector<std::string> arguments{"context-init", report_.string(), root_.string()};
    if (attached) arguments.push_back("attached");
    testing::HelperChild child(arguments, home_.path());
    std::map<std::string, std::string> values;
    while (auto line = child.readLine()) {
      if (*line == "done") break;
      const auto space = line->find(' ');
      values[line->substr(0, space)] = line->substr(space + 1);
    }
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return values;
  }

  testing::TempDir home_;
  std::filesystem::path report_;
  std::filesystem::path root_;
};

TEST_F(QCRContextChild, EachGuardPageFaults) {
  for (const char* which : {"first", "middle", "last"}) {
    testing::HelperChild child({"allocator-guard", which}, home_.path());
    ASSERT_EQ(child.readLine(), "armed") << which;
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << which << ": exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << which;
  }
}

TEST_F(QCRContextChild, WritingTheProtectedRegionFaults) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"allocator-guard", "readonly"},
        std::vector<std::string>{"context-readonly-write", report_.string(), root_.string()}}) {
    testing::HelperChild child(arguments, home_.path());
    ASSERT_EQ(child.readLine(), "armed") << arguments[0];
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << arguments[0] << ": exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << arguments[0];
  }
}

TEST_F(QCRContextChild, SetUpWritesTheMetadataAndFulfilsItsPromise) {
  const auto values = initialize(false);
  EXPECT_EQ(values.at("fulfilled"), "1");
  EXPECT_EQ(values.at("initialized"), "1");
  EXPECT_EQ(values.at("debugger"), "0");
  EXPECT_EQ(values.at("altstack"), "signal-stack") << "the configuring thread runs handlers on the signal stack";
  EXPECT_EQ(values.at("signal_path"), (report_ / "signal.qcrrecord").string());
  EXPECT_EQ(values.at("marker_path"), (root_ / "previously-crashed").string());
  EXPECT_EQ(values.at("first_claim"), "0");
  EXPECT_EQ(values.at("second_claim"), "1");

  const auto sections = QCRFileReadSections((report_ / "metadata.qcrrecord").string(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 4u) << contentsOf(report_ / "metadata.qcrrecord");
  const std::vector<std::string> names{"identity", "host", "application", "executable"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE((*sections)[i].contains(names[i])) << (*sections)[i].dump();
  }
  const auto& identity = (*sections)[0]["identity"];
  EXPECT_EQ(identity["session_id"], report_.filename().string());
  EXPECT_EQ(identity["app_quality_session_id"], "quality-session");
  EXPECT_EQ(identity["absolute_log_timestamps"], true);
  EXPECT_GT(identity["started_at"].get<std::uint64_t>(), 1700000000u);
  const auto& host = (*sections)[1]["host"];
  EXPECT_EQ(host["machine"], "x86_64");
  EXPECT_EQ(host["platform"], "mac");
  const auto& executable = (*sections)[3]["executable"];
  const auto helper = QCRELFBinary::ELFBinaryWithPath(KV_CRASHNEST_TEST_HELPER);
  ASSERT_TRUE(helper);
  EXPECT_EQ(executable["uuid"], helper->uuid());
  EXPECT_EQ(executable["architecture"], "x86_64");
  EXPECT_EQ(executable["encrypted"], false);
  EXPECT_GT(executable["size"].get<std::uint64_t>(), 0u);

  const auto images = QCRFileReadSections((report_ / "binary_images.qcrrecord").string(), false);
  ASSERT_TRUE(images);
  ASSERT_FALSE(images->empty());
  EXPECT_EQ((*images)[0]["load"]["uuid"], helper->uuid()) << "the executable is the loader's first image";
}

TEST_F(QCRContextChild, WithADebuggerNoHandlerIsPreparedButRecordsAreWritten) {
  const auto values = initialize(true);
  EXPECT_EQ(values.at("fulfilled"), "1");
  EXPECT_EQ(values.at("initialized"), "1");
  EXPECT_EQ(values.at("debugger"), "1");
  EXPECT_EQ(values.at("altstack"), "none");
  EXPECT_EQ(values.at("signal_path"), "none");
  EXPECT_NE(contentsOf(report_ / "sdk.log").find("Debugger present - not installing handlers"), std::string::npos);
  const auto metadata = QCRFileReadSections((report_ / "metadata.qcrrecord").string(), false);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->size(), 4u);
  const auto images = QCRFileReadSections((report_ / "binary_images.qcrrecord").string(), false);
  ASSERT_TRUE(images);
  EXPECT_GT(images->size(), 2u);
}

TEST_F(QCRContextChild, StackOverflowsAreHandledOnEveryThreadWithAnAlternateStack) {
  struct Case {
    const char* where;
    bool handled;
  };
  for (const Case& c : {Case{"main", true}, Case{"queue", true}, Case{"thread", true}, Case{"bare-thread", true},
                        Case{"no-stack-thread", false}}) {
    testing::HelperChild child({"context-overflow", report_.string(), root_.string(), c.where}, home_.path());
    ASSERT_EQ(child.readLine(), "armed") << c.where;
    const int status = child.wait(60);
    if (c.handled) {
      ASSERT_TRUE(WIFEXITED(status)) << c.where << ": killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 42) << c.where;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.where << ": a thread without an alternate stack cannot handle it";
      EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
  }
}

TEST_F(QCRContextChild, ACrashBelowOptimisedCodeIsUnwoundFromTheSignalRegisters) {
  testing::HelperChild child({"unwind-crash", report_.string(), root_.string()}, home_.path());
  std::vector<std::string> frames;
  while (auto line = child.readLine()) {
    if (*line == "end") break;
    frames.push_back(line->substr(line->find(' ', 6) + 1));
  }
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_GE(frames.size(), 7u);
  const std::string helper = std::filesystem::path(KV_CRASHNEST_TEST_HELPER).filename().string();
  const std::string fixture = std::filesystem::path(KV_CRASHNEST_UNWIND_FIXTURE).filename().string();
  EXPECT_EQ(frames[0].substr(0, frames[0].find(' ')), helper) << "the faulting instruction";
  for (int level = 5; level >= 1; --level) {
    EXPECT_EQ(frames[6 - level], fixture + " kv_fixture_level" + std::to_string(level));
  }
  EXPECT_EQ(frames[6].substr(0, frames[6].find(' ')), helper);
  EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                         [](const std::string& frame) { return frame.find("__libc_start_main") != std::string::npos; }),
            frames.end())
      << "the walk goes on through the C library";
}

TEST_F(QCRContextChild, NothingIsLoggedBeforeInitialisation) {
  testing::HelperChild child({"log-before-init", report_.string(), root_.string()}, home_.path());
  ASSERT_EQ(child.readLine(), "done");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (const char* name : {"log_a.qcrrecord", "user_incremental_kv.qcrrecord", "errors_a.qcrrecord"}) {
    EXPECT_FALSE(std::filesystem::exists(report_ / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(report_ / "metadata.qcrrecord"));
}

TEST_F(QCRContextChild, ACompactionThatCannotWriteKeepsEveryKey) {
  testing::HelperChild child({"compaction-write-failure", report_.string(), root_.string()}, home_.path());
  const auto line = child.readLine();
  ASSERT_TRUE(line);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(nlohmann::json::parse(*line), (nlohmann::json{{"old", std::string(300, 'o')}, {"new", "2"}}));
  EXPECT_TRUE(std::filesystem::exists(report_ / "user_incremental_kv.qcrrecord")) << "the failed compaction keeps it";
}

// The program's pthread_create is the one every library binds to, and each thread it starts
// has an alternate signal stack of its own from its first instruction on.
TEST(QCRThreadStacks, EveryNewThreadStartsWithAnAlternateSignalStack) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "pthread_create"), reinterpret_cast<void*>(&::pthread_create))
      << "pthread_create is not exported by the program";
  stack_t seen{};
  std::thread([&seen] { ::sigaltstack(nullptr, &seen); }).join();
  EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(seen.ss_size, kQCRStackSize);
}

}  // namespace
}  // namespace kv::quenda
