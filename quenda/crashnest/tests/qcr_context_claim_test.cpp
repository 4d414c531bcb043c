// Claiming the crash in a process whose crash-time context is set up.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/tests/context_environment.h"

namespace kv::quenda {
namespace {

TEST(QCRContextClaim, OfThreadsRacingToClaimTheCrashExactlyOneWins) {
  qcrContext.writable->crashOccurred.store(0);
  ASSERT_FALSE(QCRContextHasCrashed());
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> first_claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (!QCRContextMarkAndCheckIfCrashed()) first_claims.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first_claims.load(), 1);
  EXPECT_TRUE(QCRContextHasCrashed());
  EXPECT_TRUE(QCRContextMarkAndCheckIfCrashed());
}

TEST(QCRContextClaim, TheReadOnlyRegionTakesNoMoreAllocations) {
  ASSERT_TRUE(qcrContext.allocator->protectionEnabled.load());
  const QCRContextInitData data;
  EXPECT_FALSE(QCRContextInitialize(&data, nullptr)) << "set-up runs once per launch";
  EXPECT_FALSE(QCRContextInitialize(nullptr, nullptr));
  void* late = QCRAllocatorSafeAllocate(qcrContext.allocator, 32, kQCRAllocationTypeReadOnly);
  ASSERT_NE(late, nullptr);
  std::free(late);
  EXPECT_NE(testing::sdkLogContents().find("Allocator already protected, falling back to calloc"), std::string::npos);
}

}  // namespace
}  // namespace kv::quenda
