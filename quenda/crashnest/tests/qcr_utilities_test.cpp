#include "quenda/crashnest/qcr_utilities.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_platform_linux.h"

namespace kv::quenda {
namespace {

// Two pages: the first readable, the second unmapped.
class Pages {
 public:
  Pages() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(base);
    ::munmap(base_ + page_, page_);
    std::memset(base_, 'k', page_);
  }
  ~Pages() { ::munmap(base_, page_); }
  char* readable() const { return base_; }
  char* unmapped() const { return base_ + page_; }
  std::size_t page() const { return page_; }

 private:
  char* base_;
  std::size_t page_;
};

using CheckedRead = bool (*)(const void*, void*, std::size_t);

class CheckedReads : public ::testing::TestWithParam<CheckedRead> {};

TEST_P(CheckedReads, CopyReadableMemoryAndRefuseTheRestWithoutFaulting) {
  const CheckedRead read = GetParam();
  Pages pages;
  std::vector<char> out(pages.page() + 16, 'z');
  EXPECT_TRUE(read(pages.readable(), out.data(), pages.page()));
  EXPECT_EQ(std::string(out.data(), 4), "kkkk");

  EXPECT_FALSE(read(pages.unmapped(), out.data(), 1));
  // A range that runs from mapped into unmapped memory.
  EXPECT_FALSE(read(pages.unmapped() - 8, out.data(), 16));
  for (std::uintptr_t low : {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{4095}}) {
    EXPECT_FALSE(read(reinterpret_cast<const void*>(low), out.data(), 1)) << low;
  }
  // The first address past the first page is tried (and is not mapped either).
  EXPECT_FALSE(read(reinterpret_cast<const void*>(4096), out.data(), 1));
}

INSTANTIATE_TEST_SUITE_P(Roads, CheckedReads, ::testing::Values(&QCRReadMemory, &QCRCheckedReadThroughPipe),
                         [](const auto& road) { return road.index == 0 ? "ReadMemory" : "ThroughPipe"; });

TEST(QCRReadString, FindsTheEndWithinTheLimitOrReadsTheWholeLimit) {
  Pages pages;
  char* text = pages.unmapped() - 6;
  std::memcpy(text, "hello", 6);
  const char* start = nullptr;
  EXPECT_TRUE(QCRReadString(text, &start, 100));
  EXPECT_EQ(start, text);
  // No terminating zero before the unmapped page, and a limit that reaches into it.
  std::memset(pages.unmapped() - 4, 'x', 4);
  EXPECT_FALSE(QCRReadString(pages.unmapped() - 4, &start, 10));
  EXPECT_TRUE(QCRReadString(pages.unmapped() - 4, &start, 4));
  EXPECT_FALSE(QCRReadString(reinterpret_cast<const void*>(8), &start, 4));
}

TEST(QCRUUIDText, RedactsOnlyAParenthesisedUUID) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& row : {
           Row{"dyld (F1E2D3C4-B5A6-4789-9ABC-DEF012345678) x",
               "dyld (********-****-****-****-************) x"},
           Row{"(short) (A1B2C3D4-0000-1111-2222-333344445555)", "(short) (********-****-****-****-************)"},
           Row{"(F1E2D3C4-B5A6-4789-9ABC-DEF01234567)", "(F1E2D3C4-B5A6-4789-9ABC-DEF01234567)"},
           Row{"(F1E2D3C4-B5A6-4789-9ABC-DEF0123456789)", "(F1E2D3C4-B5A6-4789-9ABC-DEF0123456789)"},
           Row{"no parentheses", "no parentheses"},
       }) {
    std::string text = row.in;
    QCRRedactUUID(&text);
    EXPECT_EQ(text, row.out) << row.in;
  }
  QCRRedactUUID(nullptr);
  EXPECT_EQ(QCRNormalizeUUID("F1E2D3C4-B5A6-4789-9ABC-DEF012345678"), "f1e2d3c4b5a647899abcdef012345678");
}

TEST(QCRNybble, ValuesOfHexDigitsAnd255ForTheRest) {
  EXPECT_EQ(QCRNybbleFromChar('0'), 0);
  EXPECT_EQ(QCRNybbleFromChar('9'), 9);
  EXPECT_EQ(QCRNybbleFromChar('a'), 10);
  EXPECT_EQ(QCRNybbleFromChar('F'), 15);
  for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`'}) EXPECT_EQ(QCRNybbleFromChar(c), 255) << int(c);
}

TEST(QCRFiles, UnlinkCountsAMissingFileAsDoneAndDupCopies) {
  testing::TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path) << "x";
  EXPECT_TRUE(QCRUnlinkIfExists(path.c_str()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(QCRUnlinkIfExists(path.c_str()));

  char original[] = "path";
  // Copies live for the process: kept reachable here as the context keeps them.
  static const char* copy = nullptr;
  copy = QCRDupString(original);
  original[0] = 'b';
  EXPECT_STREQ(copy, "path");
  EXPECT_EQ(QCRDupString(nullptr), nullptr);
}

void knownFunction() {}

TEST(QCRLookup, NamesTheImageOfAnAddressOrNothing) {
  std::optional<std::string> symbol, image;
  QCRLookupFunctionPointer(reinterpret_cast<const void*>(&::getpid), [&](const auto& s, const auto& i) {
    symbol = s;
    image = i;
  });
  ASSERT_TRUE(symbol);
  EXPECT_NE(symbol->find("getpid"), std::string::npos) << *symbol;  // "getpid" or an alias of it
  ASSERT_TRUE(image);
  EXPECT_NE(image->find(".so"), std::string::npos) << *image;

  QCRLookupFunctionPointer(reinterpret_cast<const void*>(&knownFunction), [&](const auto& s, const auto& i) {
    symbol = s;
    image = i;
  });
  EXPECT_TRUE(symbol);  // a static function's name is not exported: "unknown"
  EXPECT_TRUE(image);

  bool called = false;
  QCRLookupFunctionPointer(reinterpret_cast<const void*>(16), [&](const auto& s, const auto& i) {
    called = true;
    EXPECT_FALSE(s);
    EXPECT_FALSE(i);
  });
  EXPECT_TRUE(called);
}

TEST(QCRDispatch, RunsTheBlockOnTheQueueAfterTheDelay) {
  platform::SerialQueue queue("test.dispatch-after");
  testing::Waiter<bool> ran;
  const auto start = std::chrono::steady_clock::now();
  QCRDispatchAfter(0.05f, queue, [&] { ran.set(queue.isCurrent()); });
  EXPECT_EQ(ran.wait(), true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(QCRThreadContext, ReadsAndWritesTheProgramStackAndFrameRegisters) {
  ucontext_t context{};
  QCRThreadContextSetPC(&context, 0x1000);
  QCRThreadContextSetStackPointer(&context, 0x2000);
  QCRThreadContextSetFramePointer(&context, 0x3000);
  QCRThreadContextSetLinkRegister(&context, 0x4000);
  EXPECT_EQ(QCRThreadContextGetPC(&context), 0x1000u);
  EXPECT_EQ(QCRThreadContextGetStackPointer(&context), 0x2000u);
  EXPECT_EQ(QCRThreadContextGetFramePointer(&context), 0x3000u);
  EXPECT_EQ(QCRThreadContextGetLinkRegister(&context), 0u);
  EXPECT_EQ(QCRThreadContextGetPC(nullptr), 0u);
  EXPECT_EQ(QCRThreadContextGetStackPointer(nullptr), 0u);
  EXPECT_EQ(QCRThreadContextGetFramePointer(nullptr), 0u);
}

}  // namespace
}  // namespace kv::quenda
