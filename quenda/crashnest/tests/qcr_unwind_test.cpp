// The stack unwinder: real optimised code against libunwind's walk, the first frame's lookup,
// compact unwind and DWARF on composed bytes, the expression machine and the frame limit.

#include <dlfcn.h>
#include <ucontext.h>

#ifdef KV_CRASHNEST_HAVE_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_unwind.h"
#include "quenda/crashnest/qcr_unwind_compact.h"
#include "quenda/crashnest/qcr_unwind_dwarf.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/tests/context_environment.h"

namespace kv::quenda {
namespace {

using Callback = long (*)(ucontext_t*, void*);
using Level = long (*)(long, Callback, void*);

// Little-endian bytes built up by the tests.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) { return raw(&v, 1); }
  Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
  Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
  Bytes& u8s(std::initializer_list<std::uint8_t> v) { return raw(v.begin(), v.size()); }
  Bytes& append(const Bytes& other) { return raw(other.bytes_.data(), other.bytes_.size()); }
  Bytes& uleb(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      u8(byte);
    } while (v != 0);
    return *this;
  }
  Bytes& sleb(std::int64_t v) {
    for (;;) {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      const bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
      u8(done ? byte : (byte | 0x80));
      if (done) return *this;
    }
  }
  Bytes& padTo(std::size_t size) {
    bytes_.resize(size, 0);
    return *this;
  }
  void put32(std::size_t offset, std::uint32_t v) { std::memcpy(bytes_.data() + offset, &v, 4); }
  std::size_t size() const { return bytes_.size(); }
  std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(bytes_.data()); }

 private:
  Bytes& raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

ucontext_t registersWith(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp) {
  ucontext_t registers;
  std::memset(&registers, 0, sizeof registers);
  QCRThreadContextSetPC(&registers, pc);
  QCRThreadContextSetStackPointer(&registers, sp);
  QCRThreadContextSetFramePointer(&registers, fp);
  return registers;
}

std::vector<std::uintptr_t> ourWalk(const ucontext_t* registers, std::size_t limit = 128) {
  QCRUnwindContext context;
  EXPECT_TRUE(QCRUnwindInit(&context, registers));
  std::vector<std::uintptr_t> frames;
  while (frames.size() < limit && QCRUnwindNextFrame(&context)) frames.push_back(QCRUnwindGetPC(&context));
  return frames;
}

// libunwind's walk from the same registers; empty without libunwind.
std::vector<std::uintptr_t> libunwindWalk([[maybe_unused]] ucontext_t* registers,
                                          [[maybe_unused]] std::size_t limit = 128) {
  std::vector<std::uintptr_t> frames;
#ifdef KV_CRASHNEST_HAVE_LIBUNWIND
  unw_cursor_t cursor;
  if (unw_init_local(&cursor, registers) != 0) return frames;
  do {
    unw_word_t ip = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    if (ip == 0) break;
    frames.push_back(ip);
  } while (frames.size() < limit && unw_step(&cursor) > 0);
#endif
  return frames;
}

std::string symbolAt(std::uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  return info.dli_sname;
}

struct Walks {
  std::vector<std::uintptr_t> ours;
  std::vector<std::uintptr_t> oracle;
};

long walkBoth(ucontext_t* registers, void* argument) {
  auto* walks = static_cast<Walks*>(argument);
  walks->ours = ourWalk(registers);
  walks->oracle = libunwindWalk(registers);
  return 1;
}

class Fixture {
 public:
  Fixture() {
    handle_ = ::dlopen(KV_CRASHNEST_UNWIND_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    QCRBinaryImageCheckForChanges();
  }
  ~Fixture() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  template <typename T>
  T symbol(const char* name) const {
    return reinterpret_cast<T>(::dlsym(handle_, name));
  }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

TEST(QCRUnwind, OptimisedCodeUnwindsFrameForFrameLikeLibunwind) {
  Fixture fixture;
  ASSERT_TRUE(fixture.loaded()) << ::dlerror();
  const auto level1 = fixture.symbol<Level>("kv_fixture_level1");
  ASSERT_NE(level1, nullptr);
  Walks walks;
  level1(1, walkBoth, &walks);

  ASSERT_GE(walks.ours.size(), 6u);
  const std::vector<std::string> chain{"kv_fixture_level5", "kv_fixture_level4", "kv_fixture_level3",
                                       "kv_fixture_level2", "kv_fixture_level1"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The first frame is the PC itself; the others are return addresses, inside the call.
    EXPECT_EQ(symbolAt(walks.ours[i] - (i == 0 ? 0 : 1)), chain[i]) << "frame " << i;
  }
  Dl_info caller{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(walks.ours[5] - 1), &caller), 0);
  EXPECT_TRUE(std::filesystem::equivalent(caller.dli_fname, "/proc/self/exe")) << "the sixth frame is this test";

  // It reaches the outermost frame (the program's entry, whose return address is undefined).
  EXPECT_LT(walks.ours.size(), 128u);
#ifdef KV_CRASHNEST_HAVE_LIBUNWIND
  ASSERT_GE(walks.oracle.size(), 6u);
  EXPECT_EQ(walks.ours, walks.oracle) << "our walk and libunwind's differ";
#else
  GTEST_SKIP() << "libunwind (scripts/install-deps --tests) is not installed: the comparison with its walk is skipped";
#endif
}

TEST(QCRUnwind, AFaultOnAFunctionsFirstInstructionIsUnwoundByThatFunction) {
  Fixture fixture;
  ASSERT_TRUE(fixture.loaded()) << ::dlerror();
  const auto level3 = reinterpret_cast<std::uintptr_t>(fixture.symbol<Level>("kv_fixture_level3"));
  const auto level2 = reinterpret_cast<std::uintptr_t>(fixture.symbol<Level>("kv_fixture_level2"));
  // At a function's first instruction the return address is on top of the stack; nothing above.
  std::vector<std::uintptr_t> stack(64, 0);
  stack[0] = level2 + 1;
  const ucontext_t registers = registersWith(level3, reinterpret_cast<std::uintptr_t>(stack.data()), 0);
  const auto frames = ourWalk(&registers, 8);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], level3);
  EXPECT_EQ(symbolAt(frames[0]), "kv_fixture_level3");
  EXPECT_EQ(frames[1], level2 + 1);
}

TEST(QCRUnwind, AnInvalidPCEndsAtOnce) {
  std::vector<std::uintptr_t> stack(8, 0);
  const ucontext_t registers = registersWith(0, reinterpret_cast<std::uintptr_t>(stack.data()), 0);
  QCRUnwindContext context;
  ASSERT_TRUE(QCRUnwindInit(&context, &registers));
  EXPECT_FALSE(QCRUnwindNextFrame(&context));
  EXPECT_NE(testing::sdkLogContents().find("Cancelling unwind for thread with invalid PC/SP"), std::string::npos);
  EXPECT_FALSE(QCRUnwindNextFrame(nullptr));
  EXPECT_FALSE(QCRUnwindInit(nullptr, &registers));
}

TEST(QCRUnwind, ASelfLinkedFrameChainStopsAtTheFrameLimit) {
  // One frame whose saved frame pointer is itself and whose return address lies in no image: only
  // the frame pointer can unwind it, for ever.
  alignas(16) std::uintptr_t frame[2];
  frame[0] = reinterpret_cast<std::uintptr_t>(frame);
  frame[1] = 0x10000;
  const ucontext_t registers = registersWith(0x10000, reinterpret_cast<std::uintptr_t>(frame),
                                             reinterpret_cast<std::uintptr_t>(frame));
  // The frame-by-frame warnings would fill the log: only errors for this walk.
  const std::uint32_t level = qcrContext.writable->logLevel.exchange(kQCRSDKLogLevelError);
  QCRUnwindContext context;
  ASSERT_TRUE(QCRUnwindInit(&context, &registers));
  std::uint64_t frames = 0;
  while (QCRUnwindNextFrame(&context)) ++frames;
  qcrContext.writable->logLevel.store(level);
  EXPECT_EQ(frames, kQCRUnwindMaximumFrameCount);
  EXPECT_EQ(QCRUnwindGetFrameRepeatCount(&context), kQCRUnwindMaximumFrameCount - 1);
  EXPECT_NE(testing::sdkLogContents().find("Exceeded maximum number of frames"), std::string::npos);
}

// --- Compact unwind ------------------------------------------------------------------------

// An "__unwind_info" with one common encoding and one compressed second-level page holding one
// function at load address + 0x1000 (up to the sentinel at + 0x2000).
Bytes unwindInfoWithEncoding(std::uint32_t encoding) {
  Bytes info;
  info.u32(1).u32(28).u32(1).u32(0).u32(0).u32(32).u32(2);  // header
  info.u32(encoding);                                       // common encodings at 28
  info.u32(0x1000).u32(56).u32(0);                          // index at 32
  info.u32(0x2000).u32(0).u32(0);                           // sentinel
  info.u32(3).u16(12).u16(1).u16(16).u16(0);                // compressed page at 56
  info.u32(0);                                              // entry: offset 0, encoding 0
  return info;
}

TEST(QCRCompactUnwind, AFramelessFrameRestoresOnlyRbp) {
  // Mode 2, stack size 4 x 8, two saved registers: rbx then rbp (permutation 0 x 5 + 4).
  const std::uint32_t encoding = kQCRCompactUnwindModeStackImmediate | (4u << 16) | (2u << 10) | 4u;
  struct Permutation {
    std::uint32_t permutation, count;
    std::vector<std::uint32_t> registers;
  };
  for (const Permutation& c : {Permutation{4, 2, {1, 6}}, Permutation{5, 1, {6}}, Permutation{3, 3, {1, 2, 6}},
                               Permutation{0, 6, {1, 2, 3, 4, 5, 6}}, Permutation{719, 6, {6, 5, 4, 3, 2, 1}},
                               Permutation{0, 0, {}}}) {
    std::uint32_t decoded[6] = {};
    ASSERT_TRUE(QCRCompactUnwindDecompressPermutation(c.permutation, c.count, decoded)) << c.permutation;
    EXPECT_EQ(std::vector<std::uint32_t>(decoded, decoded + c.count), c.registers) << c.permutation;
  }
  std::uint32_t decoded[6] = {};
  EXPECT_FALSE(QCRCompactUnwindDecompressPermutation(0, 7, decoded));

  Bytes info = unwindInfoWithEncoding(encoding);
  const std::uintptr_t load = 0x100000;
  alignas(16) std::uintptr_t stack[6] = {0, 0x1111, 0x2222, 0x123456, 0, 0};  // rbx, rbp, return address
  QCRUnwindContext context;
  ucontext_t registers = registersWith(load + 0x1010, reinterpret_cast<std::uintptr_t>(stack), 0x9999);
  registers.uc_mcontext.gregs[REG_RBX] = 0x7777;
  ASSERT_TRUE(QCRUnwindInit(&context, &registers));
  ASSERT_TRUE(QCRCompactUnwindInit(&context.compactUnwindState, info.address(), 0, load, info.address() + info.size()));
  ASSERT_TRUE(QCRCompactUnwindLookupAndCompute(&context, &context.compactUnwindState));
  EXPECT_EQ(QCRUnwindGetPC(&context), 0x123456u);
  EXPECT_EQ(QCRUnwindGetStackPointer(&context), reinterpret_cast<std::uintptr_t>(&stack[4]));
  EXPECT_EQ(QCRThreadContextGetFramePointer(&context.registers), 0x2222u);
  EXPECT_EQ(context.registers.uc_mcontext.gregs[REG_RBX], 0x7777) << "rbx is not restored";
  EXPECT_NE(testing::sdkLogContents().find("Error: skipping a restore of register 1 at"), std::string::npos);

  QCRCompactUnwindResult result;
  EXPECT_FALSE(QCRCompactUnwindLookup(&context.compactUnwindState, load + 0x2000, &result)) << "past the last range";
  EXPECT_FALSE(QCRCompactUnwindLookup(&context.compactUnwindState, load + 0x0FFF, &result));
  Bytes version2 = unwindInfoWithEncoding(encoding);
  version2.put32(0, 2);
  EXPECT_FALSE(QCRCompactUnwindInit(&context.compactUnwindState, version2.address(), 0, load,
                                    version2.address() + version2.size()));
}

TEST(QCRCompactUnwind, ModeFourParsesTheFDEAtItsOffsetInEHFrame) {
  const std::uintptr_t load = 0x100000;
  const std::uintptr_t function = load + 0x1000;
  Bytes eh_frame;
  // CIE at 0: version 1, "zR", code alignment 1, data alignment -8, return address r16, absolute
  // 8-byte pointers; CFA = rsp + 8, return address at CFA - 8.
  eh_frame.u32(0).u32(0).u8(1).u8('z').u8('R').u8(0).uleb(1).sleb(-8).u8(16).uleb(1).u8(0x00);
  eh_frame.u8(0x0C).uleb(7).uleb(8).u8(0x90).uleb(1);
  eh_frame.padTo(24);
  eh_frame.put32(0, 20);
  eh_frame.padTo(0x120);
  // FDE at 0x120: after one byte, CFA = rsp + 16 and rbp at CFA - 16.
  eh_frame.u32(0).u32(0x124).u64(function).u64(0x100).uleb(0);
  eh_frame.u8(0x41).u8(0x0E).uleb(16).u8(0x86).uleb(2);
  eh_frame.padTo(0x120 + 40);
  eh_frame.put32(0x120, 36);

  // The image: ".eh_frame", then the unwind information.
  Bytes image = eh_frame;
  const std::size_t info_offset = image.size();
  image.append(unwindInfoWithEncoding(kQCRCompactUnwindModeDwarf | 0x120));
  alignas(16) std::uintptr_t stack[4] = {0x5555, 0x654321, 0, 0};
  QCRUnwindContext context;
  const ucontext_t registers = registersWith(function + 4, reinterpret_cast<std::uintptr_t>(stack), 0x9999);
  ASSERT_TRUE(QCRUnwindInit(&context, &registers));
  ASSERT_TRUE(QCRCompactUnwindInit(&context.compactUnwindState, image.address() + info_offset, image.address(), load,
                                   image.address() + image.size()));
  ASSERT_TRUE(QCRCompactUnwindLookupAndCompute(&context, &context.compactUnwindState));
  EXPECT_EQ(QCRUnwindGetPC(&context), 0x654321u);
  EXPECT_EQ(QCRUnwindGetStackPointer(&context), reinterpret_cast<std::uintptr_t>(&stack[2]));
  EXPECT_EQ(QCRThreadContextGetFramePointer(&context.registers), 0x5555u);
  EXPECT_NE(testing::sdkLogContents().find("Trying to read dwarf data with offset 120"), std::string::npos);
}

TEST(QCRCompactUnwind, TheFirstLevelIndexIsReadInBlocksAndNeverPastTheImage) {
  const std::uintptr_t load = 0x100000;
  // The first-level index right after the header: `entries` ranges of 0x10 bytes from load +
  // 0x1000, the last entry their sentinel.
  const auto withIndex = [](std::uint32_t entries, std::uint32_t count) {
    Bytes info;
    info.u32(1).u32(0).u32(0).u32(0).u32(0).u32(28).u32(count);
    for (std::uint32_t i = 0; i < entries; ++i) info.u32(0x1000 + i * 0x10).u32(0).u32(0);
    return info;
  };
  Bytes truncated = withIndex(40, 40);
  const std::size_t truncated_end = 28 + 20 * 12;  // the image ends half-way through the index
  struct Row {
    const char* name;
    Bytes image;
    std::size_t image_size;
    std::uintptr_t pc;
    bool found;
  };
  const std::vector<Row> rows = {
      // An index 2.9 MB on, of 0xf6000004 entries.
      {"thirty-one bytes",
       Bytes().u8s({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x00, 0x00, 0x00, 0x10, 0xf6, 0xf4, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x2c, 0x00, 0x04, 0x00, 0x00, 0xf6, 0x01, 0x00, 0x00}),
       31, load, false},
      // Readable memory past the image's end holds the entry of the PC.
      {"an index that runs past the image", truncated, truncated_end, load + 0x1000 + 30 * 0x10, false},
      {"an index of three hundred entries, the PC in the last range", withIndex(300, 300), 28 + 300 * 12,
       load + 0x1000 + 298 * 0x10 + 4, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes padded = row.image;
    padded.padTo(std::max<std::size_t>(row.image.size(), row.image_size) + 65536);
    QCRCompactUnwindContext context;
    ASSERT_TRUE(QCRCompactUnwindInit(&context, padded.address(), 0, load, padded.address() + row.image_size));
    const std::uint64_t before = QCRDwarfReadCount();
    EXPECT_EQ(QCRCompactUnwindLookupFirstLevel(&context, row.pc), row.found);
    EXPECT_LE(QCRDwarfReadCount() - before, 8u);
    if (row.found) {
      EXPECT_EQ(context.firstLevel.functionOffset, row.pc - load - 4);
    }
  }
}

// --- DWARF ---------------------------------------------------------------------------------

// Damaged tables can ask for offsets and advances past 64 bits; such a record is refused, the
// numbers never overflow.
TEST(QCRDwarf, InstructionsWhoseNumbersDoNotFitIn64BitsAreRefused) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  struct Row {
    const char* name;
    Bytes instructions;
    std::uint64_t code_alignment;
  };
  const std::vector<Row> rows = {
      {"offset", Bytes().u8(0x86).uleb(kHuge), 1},
      {"offset_extended", Bytes().u8(0x05).uleb(6).uleb(kHuge), 1},
      {"offset_extended_sf", Bytes().u8(0x11).uleb(6).sleb(-static_cast<std::int64_t>(kHuge)), 1},
      {"def_cfa_sf", Bytes().u8(0x12).uleb(7).sleb(static_cast<std::int64_t>(kHuge)), 1},
      {"def_cfa_offset_sf", Bytes().u8(0x13).sleb(static_cast<std::int64_t>(kHuge)), 1},
      {"val_offset", Bytes().u8(0x14).uleb(6).uleb(kHuge), 1},
      {"val_offset_sf", Bytes().u8(0x15).uleb(6).sleb(static_cast<std::int64_t>(kHuge)), 1},
      // u × -8 is the smallest 64-bit number, whose negation does not fit
      {"GNU_negative_offset_extended", Bytes().u8(0x2F).uleb(6).uleb(std::uint64_t{1} << 60), 1},
      {"advance_loc", Bytes().u8(0x41), kHuge * 2},
      {"advance_loc4", Bytes().u8(0x04).u32(0xFFFFFFFF).u8(0x04).u32(0xFFFFFFFF), kHuge / 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QCRDwarfCFIRecord cfi;
    cfi.cie.codeAlignmentFactor = row.code_alignment;
    cfi.cie.dataAlignmentFactor = -8;
    QCRDwarfState state;
    EXPECT_FALSE(QCRDwarfInstructionsEnumerate(row.instructions.address(), row.instructions.size(), &cfi,
                                               std::numeric_limits<std::int64_t>::max(), &state, &state));
  }
}

// Lengths in damaged tables that pass the end of their block, or wrap past the top of the
// address space back to (or before) where they were read, are refused as soon as they are read:
// nothing loops over the same bytes again and nothing runs outside its record.
TEST(QCRDwarf, LengthsThatPassTheEndOfTheirBlockOrWrapAreRefused) {
  constexpr std::uint64_t kWrapsToItsOpcode = 0 - std::uint64_t{11};
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  struct Row {
    const char* name;
    Bytes instructions;
  };
  const std::vector<Row> instruction_rows = {
      // def_cfa_expression whose ULEB128 length (2^64 - 11) brings the cursor back to the opcode
      {"def_cfa_expression wrapping to its opcode",
       Bytes().u8(0x0F).u8(0xF5).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0x01)},
      {"def_cfa_expression one byte past the end", Bytes().u8(0x0F).uleb(2).u8(0x30)},
      {"expression wrapping", Bytes().u8(0x10).uleb(6).uleb(kTop)},
      {"expression one byte past the end", Bytes().u8(0x10).uleb(6).uleb(3).u8(0x30).u8(0x30)},
      {"val_expression wrapping", Bytes().u8(0x16).uleb(6).uleb(kTop - 2)},
      {"an operand past the end", Bytes().u8(0x0C).uleb(7).u8(0x88)},
      {"advance_loc4 past the end", Bytes().u8(0x04).u16(1)},
  };
  for (const Row& row : instruction_rows) {
    SCOPED_TRACE(row.name);
    // The bytes are followed by more readable bytes: only the block's length bounds the walk.
    Bytes padded = row.instructions;
    const std::size_t length = padded.size();
    padded.padTo(length + 64);
    QCRDwarfCFIRecord cfi;
    cfi.cie.codeAlignmentFactor = 1;
    cfi.cie.dataAlignmentFactor = -8;
    QCRDwarfState state;
    EXPECT_FALSE(QCRDwarfInstructionsEnumerate(padded.address(), length, &cfi, std::numeric_limits<std::int64_t>::max(),
                                               &state, &state));
  }
  EXPECT_EQ(kWrapsToItsOpcode, 0xFFFFFFFFFFFFFFF5u);

  // Records: a CIE with a 64-bit length that wraps; a CIE whose "z" data length wraps back into
  // the record; an FDE whose augmentation length wraps.
  Bytes wrapping_cie;
  wrapping_cie.u32(0xFFFFFFFF).u64(kTop - 4).u32(0).u8(1).u8(0).uleb(1).sleb(-8).u8(16);
  wrapping_cie.padTo(64);
  Bytes cie_data;
  cie_data.u32(0).u32(0).u8(1).u8('z').u8(0).uleb(1).sleb(-8).u8(16).uleb(kTop - 13);
  cie_data.padTo(32);
  cie_data.put32(0, 28);
  Bytes fde;
  // CIE at 0 ("zR", absolute 8-byte pointers), FDE at 24 with augmentation length 2^64 - 1.
  fde.u32(0).u32(0).u8(1).u8('z').u8('R').u8(0).uleb(1).sleb(-8).u8(16).uleb(1).u8(0x00);
  fde.padTo(24);
  fde.put32(0, 20);
  fde.u32(0).u32(28).u64(0x401000).u64(0x100).uleb(kTop).u8(0x00);
  fde.padTo(24 + 40);
  fde.put32(24, 36);
  QCRDwarfCIERecord cie;
  EXPECT_FALSE(QCRDwarfParseCIERecord(&cie, wrapping_cie.address(), UINTPTR_MAX)) << "a CIE length that wraps";
  EXPECT_FALSE(QCRDwarfParseCIERecord(&cie, cie_data.address(), UINTPTR_MAX)) << "augmentation data that wraps";
  QCRDwarfCFIRecord cfi;
  EXPECT_FALSE(QCRDwarfParseCFIFromFDERecord(&cfi, fde.address() + 24, UINTPTR_MAX)) << "FDE augmentation that wraps";

  // Expressions whose length wraps, or whose last operand runs past their end.
  alignas(16) std::uint64_t stack[2] = {1, 2};
  const ucontext_t registers = registersWith(0x400000, reinterpret_cast<std::uintptr_t>(stack), 0);
  std::uint64_t result = 0;
  Bytes wrapping_expression;
  wrapping_expression.uleb(kTop).u8(0x30);
  wrapping_expression.padTo(32);
  EXPECT_FALSE(QCRDwarfEvalulateExpression(wrapping_expression.address(), &registers, 0, &result));
  Bytes operand_past_end;
  operand_past_end.uleb(2).u8(0x30).u8(0x23).uleb(5);
  EXPECT_FALSE(QCRDwarfEvalulateExpression(operand_past_end.address(), &registers, 0, &result));

  // An ".eh_frame_hdr" whose entry count reaches past the top of the address space.
  Bytes header;
  header.u8(1).u8(0x03).u8(0x04).u8(0x3B).u32(0).u64(kTop / 4);
  header.padTo(64);
  std::uintptr_t found = 0;
  EXPECT_FALSE(QCRDwarfFindFDEWithHeader(header.address(), 0x400000, &found));
}

// Records whose lengths reach far past the section they lie in (yet stay below the top of
// memory), and a well-formed record with long instructions: each is settled in a few checked
// reads, never walked a byte per read. The section is followed by 64 KiB of readable zeros (nops
// to the instructions), so only its end bounds the records.
TEST(QCRDwarf, RecordsAreBoundByTheirSectionAndReadInAFewReads) {
  constexpr std::uint64_t kFewReads = 16;
  // A CIE ("", code alignment 1, data alignment -8, return address r16) whose instructions put
  // the CFA at rsp + 16 across the first kilobyte's end and the return address at CFA - 8 four
  // kilobytes on, and an FDE for 0x400000-0x400100 after it.
  Bytes long_cie;
  long_cie.u32(0).u32(0).u8(1).u8(0).uleb(1).sleb(-8).u8(16);
  const std::size_t instructions = long_cie.size();
  long_cie.padTo(instructions + 1023).u8(0x0C).uleb(7).uleb(16);
  long_cie.padTo(instructions + 4096).u8(0x90).uleb(1);
  const std::size_t fde = long_cie.size();
  long_cie.put32(0, static_cast<std::uint32_t>(fde - 4));
  long_cie.u32(20).u32(static_cast<std::uint32_t>(fde + 4)).u64(0x400000).u64(0x100);
  struct Row {
    const char* name;
    Bytes section;
    std::size_t fde;
    bool parses;
  };
  const std::vector<Row> rows = {
      // An FDE that claims about 4 GB; its CIE, two bytes on, 192 KiB.
      {"eleven bytes", Bytes().u8s({0x0F, 0xF5, 0xF5, 0xFF, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01}), 0, false},
      // An FDE of 128 MiB whose instructions start at its 24th byte.
      {"twenty-eight bytes",
       Bytes().u8s({0x00, 0x10, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x10,
                    0x00, 0x00, 0x16, 0x03, 0x00, 0x16, 0x00, 0x00, 0x16, 0x07, 0x00, 0x16, 0x00, 0x00}),
       0, false},
      {"a CIE with four kilobytes of instructions", long_cie, fde, true},
  };
  alignas(16) std::uintptr_t stack[4] = {0, 0x123456, 0, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes padded = row.section;
    padded.padTo(row.section.size() + 65536);
    const std::uint64_t before = QCRDwarfReadCount();
    QCRDwarfCFIRecord cfi;
    const bool parsed = QCRDwarfParseCFIFromFDERecord(&cfi, padded.address() + row.fde,
                                                      padded.address() + row.section.size());
    EXPECT_EQ(parsed, row.parses);
    if (parsed) {
      ucontext_t registers = registersWith(cfi.fde.startAddress + 1, reinterpret_cast<std::uintptr_t>(stack), 0);
      const bool unwound = QCRDwarfUnwindComputeRegisters(&cfi, &registers);
      EXPECT_EQ(unwound, row.parses);
      if (unwound) {
        EXPECT_EQ(QCRThreadContextGetPC(&registers), 0x123456u);
        EXPECT_EQ(QCRThreadContextGetStackPointer(&registers), reinterpret_cast<std::uintptr_t>(&stack[2]));
      }
    }
    EXPECT_LE(QCRDwarfReadCount() - before, kFewReads);
  }
}

TEST(QCRDwarf, CallFrameInstructionsKeepTheirStateAcrossRememberRestoreAndUndefined) {
  QCRDwarfCFIRecord cfi;
  cfi.cie.codeAlignmentFactor = 1;
  cfi.cie.dataAlignmentFactor = -8;
  QCRDwarfState initial;
  initial.cfaRegister = 7;
  initial.cfaOffset = 8;
  initial.registers[16] = {kQCRDwarfRegisterAtCFAOffset, -8};
  Bytes instructions;
  instructions.u8(0x41).u8(0x0E).uleb(16).u8(0x86).uleb(2)  // 1: CFA + 16, rbp at CFA - 16
      .u8(0x41).u8(0x0A).u8(0x0E).uleb(8).u8(0xC6)          // 2: remember; CFA + 8; restore rbp
      .u8(0x41).u8(0x0B)                                    // 3: restore_state
      .u8(0x41).u8(0x11).uleb(3).sleb(3).u8(0x13).sleb(-4)  // 4: rbx at CFA - 24 (_sf); CFA + 32 (_sf)
      .u8(0x41).u8(0x05).uleb(12).uleb(5).u8(0x2E).uleb(16)  // 5: r12 at CFA - 40; args size
      .u8(0x41).u8(0x07).uleb(16);                          // 6: return address undefined
  struct Row {
    std::int64_t pc_offset;
    std::int64_t cfa_offset;
    std::uint8_t rbp, rbx, r12, ra;
  };
  const std::uint8_t none = kQCRDwarfRegisterUnused, at = kQCRDwarfRegisterAtCFAOffset;
  for (const Row& row : {Row{0, 8, none, none, none, at}, Row{1, 16, at, none, none, at},
                         Row{2, 8, none, none, none, at}, Row{3, 16, at, none, none, at},
                         Row{4, 32, at, at, none, at}, Row{5, 32, at, at, at, at},
                         Row{6, 32, at, at, at, kQCRDwarfRegisterUndefined}}) {
    QCRDwarfState state = initial;
    ASSERT_TRUE(QCRDwarfInstructionsEnumerate(instructions.address(), instructions.size(), &cfi, row.pc_offset, &state,
                                              &initial))
        << row.pc_offset;
    EXPECT_EQ(state.cfaOffset, row.cfa_offset) << row.pc_offset;
    EXPECT_EQ(state.registers[6].location, row.rbp) << row.pc_offset;
    EXPECT_EQ(state.registers[3].location, row.rbx) << row.pc_offset;
    EXPECT_EQ(state.registers[12].location, row.r12) << row.pc_offset;
    EXPECT_EQ(state.registers[16].location, row.ra) << row.pc_offset;
    if (row.rbx == at) {
      EXPECT_EQ(state.registers[3].value, -24);
    }
    if (row.r12 == at) {
      EXPECT_EQ(state.registers[12].value, -40);
    }
  }

  // val_offset: the register's value is the CFA plus the offset.
  Bytes value_offset;
  value_offset.u8(0x14).uleb(6).uleb(2).u8(0x15).uleb(3).sleb(-1);
  QCRDwarfState with_values = initial;
  ASSERT_TRUE(
      QCRDwarfInstructionsEnumerate(value_offset.address(), value_offset.size(), &cfi, 0, &with_values, &initial));
  EXPECT_EQ(with_values.registers[6].location, kQCRDwarfRegisterCFAPlusOffset);
  EXPECT_EQ(with_values.registers[6].value, -16);
  EXPECT_EQ(with_values.registers[3].value, 8);

  // Restoring a state never remembered fails the frame.
  Bytes unbalanced;
  unbalanced.u8(0x0B);
  QCRDwarfState state = initial;
  EXPECT_FALSE(QCRDwarfInstructionsEnumerate(unbalanced.address(), unbalanced.size(), &cfi, 10, &state, &initial));
}

TEST(QCRDwarf, AnUndefinedReturnAddressEndsTheWalk) {
  QCRDwarfState state;
  state.cfaRegister = 7;
  state.cfaOffset = 16;
  state.registers[16].location = kQCRDwarfRegisterUndefined;
  std::vector<std::uintptr_t> stack(4, 0);
  const ucontext_t registers = registersWith(0x400000, reinterpret_cast<std::uintptr_t>(stack.data()), 0);
  ucontext_t caller;
  ASSERT_TRUE(QCRDwarfUnwindAssignRegisters(&state, &registers, reinterpret_cast<std::uintptr_t>(&stack[2]), &caller));
  EXPECT_EQ(QCRThreadContextGetPC(&caller), 0u);
}

TEST(QCRDwarf, RulesThatLeaveTheStackPointerOrThePCUnchangedFailTheFrame) {
  alignas(16) std::uintptr_t stack[4] = {0x400000, 0x5678, 0, 0};
  const auto sp = reinterpret_cast<std::uintptr_t>(stack);
  const ucontext_t registers = registersWith(0x400000, sp, 0);
  struct Case {
    std::uintptr_t cfa;
    std::int64_t return_address_offset;
    bool succeeds;
    const char* message;
  };
  for (const Case& c : {Case{sp, 8, false, "Error: Stack pointer hasn't changed"},
                        Case{sp + 16, -16, false, "Error: PC hasn't changed"}, Case{sp + 16, -8, true, ""}}) {
    QCRDwarfState state;
    state.registers[16] = {kQCRDwarfRegisterAtCFAOffset, c.return_address_offset};
    ucontext_t caller;
    EXPECT_EQ(QCRDwarfUnwindAssignRegisters(&state, &registers, c.cfa, &caller), c.succeeds) << c.message;
    if (c.succeeds) {
      EXPECT_EQ(QCRThreadContextGetPC(&caller), 0x5678u);
      EXPECT_EQ(QCRThreadContextGetStackPointer(&caller), sp + 16);
    } else {
      EXPECT_NE(testing::sdkLogContents().find(c.message), std::string::npos) << c.message;
    }
  }
}

TEST(QCRDwarf, TheExpressionMachineReadsThroughRegistersAndBoundsItsStack) {
  alignas(16) std::uint64_t stack[4] = {1, 0x1122334455667788ull, 3, 4};
  const ucontext_t registers = registersWith(0x400000, reinterpret_cast<std::uintptr_t>(stack), 0);
  std::uint64_t result = 0;

  Bytes breg;
  breg.uleb(3).u8(0x77).sleb(8).u8(0x06);  // breg7 (rsp) + 8; deref
  ASSERT_TRUE(QCRDwarfEvalulateExpression(breg.address(), &registers, 0, &result));
  EXPECT_EQ(result, 0x1122334455667788ull);

  // The initial value and 99 literals fill the 100 entries; one more overflows.
  for (const auto& [literals, fits] : std::vector<std::pair<int, bool>>{{99, true}, {100, false}}) {
    Bytes pushes;
    pushes.uleb(static_cast<std::uint64_t>(literals));
    for (int i = 0; i < literals; ++i) pushes.u8(0x31);  // lit1
    EXPECT_EQ(QCRDwarfEvalulateExpression(pushes.address(), &registers, 0, &result), fits) << literals;
    if (fits) {
      EXPECT_EQ(result, 1u);
    }
  }
  EXPECT_NE(testing::sdkLogContents().find("Error: DWARF machine stack invalid"), std::string::npos);

  Bytes underflow;
  underflow.uleb(2).u8(0x22).u8(0x22);  // plus, plus: the second pops an empty stack
  EXPECT_FALSE(QCRDwarfEvalulateExpression(underflow.address(), &registers, 5, &result));
  Bytes arithmetic;
  arithmetic.uleb(6).u8(0x35).u8(0x12).u8(0x22).u8(0x23).uleb(2).u8(0x22);  // 5 dup plus; +2; plus initial 1
  ASSERT_TRUE(QCRDwarfEvalulateExpression(arithmetic.address(), &registers, 1, &result));
  EXPECT_EQ(result, 13u);
}

TEST(QCRDwarf, LEB128ReadsFullSixtyFourBitValues) {
  for (std::uint64_t value : {0ull, 127ull, 128ull, 624485ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull}) {
    Bytes bytes;
    bytes.uleb(value);
    std::uintptr_t cursor = bytes.address();
    std::uint64_t parsed = 0;
    ASSERT_TRUE(QCRParseULEB128AndAdvance(&cursor, &parsed)) << value;
    EXPECT_EQ(parsed, value);
    EXPECT_EQ(cursor, bytes.address() + bytes.size());
  }
  for (std::int64_t value : std::vector<std::int64_t>{0, -1, 63, -64, 64, -123456, INT64_MIN, INT64_MAX}) {
    Bytes bytes;
    bytes.sleb(value);
    std::uintptr_t cursor = bytes.address();
    std::int64_t parsed = 0;
    ASSERT_TRUE(QCRParseLEB128AndAdvance(&cursor, &parsed)) << value;
    EXPECT_EQ(parsed, value);
  }
}

}  // namespace
}  // namespace kv::quenda
