// The crash handlers' tables and byte layouts: signal and Mach exception names, the masks, the
// saved exception-port bookkeeping over a fake port layer, the exception request and reply, the
// "exception" section.

#include <signal.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_mach_exception.h"
#include "quenda/crashnest/qcr_signal.h"

namespace kv::quenda {
namespace {

TEST(QCRSignalTables, NamesFollowTheSymbolicConstants) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
               {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGKILL, "UNKNOWN"},
               {SIGUSR1, "UNKNOWN"}, {0, "UNKNOWN"},       {-1, "UNKNOWN"},      {SIGRTMAX, "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(QCRSignalNameLookup(c.signal), c.name) << c.signal;
    if (c.signal == SIGABRT) {
      EXPECT_STREQ(QCRSignalCodeNameLookup(c.signal), "ABORT");
    } else {
      EXPECT_EQ(QCRSignalCodeNameLookup(c.signal), nullptr) << c.signal;
    }
  }
}

TEST(QCRSignalTables, HandledSignalsAreEnumeratedInTheirOrder) {
  std::vector<std::pair<int, int>> seen;
  QCRSignalEnumerateHandledSignals([&](int index, int signal_number) { seen.emplace_back(index, signal_number); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{
                      {0, SIGABRT}, {1, SIGBUS}, {2, SIGFPE}, {3, SIGILL}, {4, SIGSEGV}, {5, SIGSYS}, {6, SIGTRAP}}));
}

TEST(QCRMachExceptionTables, NamesAndCodeNames) {
  const struct {
    std::int64_t exception;
    std::int64_t code;
    const char* name;
    const char* code_name;
  } cases[] = {
      {1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"},
      {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"},
      {1, 13, "EXC_BAD_ACCESS", nullptr},
      {2, 0, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
      {2, 99, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
      {3, 1, "EXC_ARITHMETIC", "EXC_I386_DIV"},
      {3, 8, "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR"},
      {3, 0, "EXC_ARITHMETIC", nullptr},
      {3, 9, "EXC_ARITHMETIC", nullptr},
      {6, 0, "EXC_BREAKPOINT", "EXC_I386_DIVERR"},
      {6, 3, "EXC_BREAKPOINT", "EXC_I386_BPTFLT"},
      {6, 8, "EXC_BREAKPOINT", nullptr},
      {6, 14, "EXC_BREAKPOINT", "EXC_I386_PGFLT"},
      {6, 15, "EXC_BREAKPOINT", nullptr},
      {6, 33, "EXC_BREAKPOINT", "EXC_I386_ENDPERR"},
      {12, 1, "EXC_GUARD", nullptr},
      {5, 1, nullptr, nullptr},
      {0, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const QCRMachExceptionNames names = QCRMachExceptionNameLookup(c.exception, c.code);
    EXPECT_EQ(names.name == nullptr ? "" : std::string(names.name), c.name == nullptr ? "" : c.name)
        << c.exception << "/" << c.code;
    EXPECT_EQ(names.codeName == nullptr ? "" : std::string(names.codeName), c.code_name == nullptr ? "" : c.code_name)
        << c.exception << "/" << c.code;
  }
}

TEST(QCRMachExceptionTables, MaskForSignal) {
  const std::pair<int, std::uint32_t> cases[] = {{SIGILL, 0x4},  {SIGTRAP, 0x40}, {SIGABRT, 0x400}, {SIGSYS, 0x400},
                                                 {SIGFPE, 0x8},  {SIGBUS, 0x2},   {SIGSEGV, 0x2},   {SIGKILL, 0},
                                                 {SIGUSR1, 0}};
  for (const auto& [signal_number, mask] : cases) EXPECT_EQ(QCRMachExceptionMaskForSignal(signal_number), mask);
}

// Records the calls; answers with the results it is given.
class FakePorts : public QCRMachPorts {
 public:
  struct Set {
    std::uint32_t mask, port, behavior, flavor;
    bool operator==(const Set& other) const {
      return mask == other.mask && port == other.port && behavior == other.behavior && flavor == other.flavor;
    }
  };
  int allocate_result = 0;
  int insert_result = 0;
  int swap_result = 0;
  int set_result = 0;
  bool thread_starts = true;
  std::vector<QCRMachSavedPort> originals;
  std::vector<Set> swaps;
  std::vector<Set> sets;
  std::vector<std::uint32_t> released;
  bool thread_started = false;

  int allocateReceivePort(std::uint32_t* port) override {
    *port = 0x1003;
    return allocate_result;
  }
  int insertSendRight(std::uint32_t) override { return insert_result; }
  void releasePort(std::uint32_t port) override { released.push_back(port); }
  int swapExceptionPorts(std::uint32_t mask, std::uint32_t port, std::uint32_t behavior, std::uint32_t flavor,
                         QCRMachSavedPort* saved, std::uint32_t* count) override {
    swaps.push_back({mask, port, behavior, flavor});
    if (swap_result != 0) return swap_result;
    *count = static_cast<std::uint32_t>(originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i) saved[i] = originals[i];
    return 0;
  }
  int setExceptionPorts(std::uint32_t mask, std::uint32_t port, std::uint32_t behavior, std::uint32_t flavor) override {
    sets.push_back({mask, port, behavior, flavor});
    return set_result;
  }
  bool startServerThread(QCRMachExceptionState*) override {
    thread_started = thread_starts;
    return thread_starts;
  }
};

class QCRMachExceptionPorts : public ::testing::Test {
 protected:
  void TearDown() override { QCRMachExceptionSetPorts(nullptr); }
  FakePorts ports_;
  QCRMachExceptionState state_;
};

TEST_F(QCRMachExceptionPorts, InitSwapsTheTaskPortsKeepingTheOriginalsAndStartsTheServer) {
  ports_.originals = {{0x2, 0x501, 1, 7}, {0x8, 0x502, 0x80000003, 13}};
  state_.behavior = kQCRMachExceptionBehaviorIdentityProtected;
  QCRMachExceptionSetPorts(&ports_);
  QCRMachExceptionInit(&state_);
  ASSERT_EQ(ports_.swaps.size(), 1u);
  EXPECT_TRUE((ports_.swaps[0] == FakePorts::Set{0x104E, 0x1003, 0x80000004, 13}));
  EXPECT_EQ(state_.port, 0x1003u);
  EXPECT_EQ(state_.mask, 0x104Eu);
  ASSERT_EQ(state_.savedPortCount, 2u);
  EXPECT_EQ(state_.savedPorts[1].port, 0x502u);
  EXPECT_TRUE(ports_.thread_started);
  EXPECT_TRUE(ports_.sets.empty());
}

TEST_F(QCRMachExceptionPorts, AServerThatCannotStartPutsTheOriginalPortsBack) {
  ports_.originals = {{0x2, 0x501, 1, 7}, {0x8, 0x502, 0x80000003, 13}};
  ports_.thread_starts = false;
  state_.behavior = kQCRMachExceptionBehaviorDefault;
  QCRMachExceptionSetPorts(&ports_);
  QCRMachExceptionInit(&state_);
  // Each original for its own mask, then the rest of our mask to no port.
  EXPECT_EQ(ports_.sets, (std::vector<FakePorts::Set>{
                             {0x2, 0x501, 1, 7}, {0x8, 0x502, 0x80000003, 13}, {0x1044, 0, 0x80000001, 13}}));
}

TEST_F(QCRMachExceptionPorts, FailuresBeforeTheSwapChangeNothing) {
  ports_.allocate_result = 5;
  QCRMachExceptionSetPorts(&ports_);
  QCRMachExceptionInit(&state_);
  EXPECT_TRUE(ports_.swaps.empty());

  FakePorts no_right;
  no_right.insert_result = 4;
  QCRMachExceptionSetPorts(&no_right);
  QCRMachExceptionInit(&state_);
  EXPECT_TRUE(no_right.swaps.empty());
  EXPECT_EQ(no_right.released, (std::vector<std::uint32_t>{0x1003}));

  // This platform has no port layer: nothing is registered.
  QCRMachExceptionSetPorts(nullptr);
  QCRMachExceptionState untouched;
  QCRMachExceptionInit(&untouched);
  EXPECT_EQ(untouched.port, 0u);
  EXPECT_EQ(untouched.savedPortCount, 0u);
}

TEST_F(QCRMachExceptionPorts, UnregisterAnswersWithTheLastStep) {
  state_.mask = kQCRMachExceptionMask;
  state_.behavior = kQCRMachExceptionBehaviorDefault;
  state_.savedPortCount = 1;
  state_.savedPorts[0] = {0x104E, 0x501, 1, 13};
  EXPECT_TRUE(QCRMachExceptionUnregister(&ports_, &state_));
  EXPECT_EQ(ports_.sets.back().mask, 0u);
  ports_.set_result = 5;
  EXPECT_FALSE(QCRMachExceptionUnregister(&ports_, &state_));
  EXPECT_FALSE(QCRMachExceptionUnregister(nullptr, &state_));
}

template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A request as the kernel sends it for the default behaviour with 64-bit codes.
std::vector<std::uint8_t> defaultRequest(std::uint32_t code_count) {
  std::vector<std::uint8_t> bytes(92, 0);
  put<std::uint32_t>(bytes, 0, 0x80001112);  // complex; remote move-send-once (18)
  put<std::uint32_t>(bytes, 4, 84);
  put<std::uint32_t>(bytes, 8, 0x2203);  // reply port
  put<std::uint32_t>(bytes, 12, 0x1003);
  put<std::int32_t>(bytes, 20, 2405);
  put<std::uint32_t>(bytes, 24, 2);       // descriptors
  put<std::uint32_t>(bytes, 28, 0x3303);  // thread
  put<std::uint32_t>(bytes, 40, 0x4403);  // task
  put<std::int32_t>(bytes, 60, 1);        // EXC_BAD_ACCESS
  put<std::uint32_t>(bytes, 64, code_count);
  put<std::int64_t>(bytes, 68, 1);
  put<std::int64_t>(bytes, 76, 0x10);
  return bytes;
}

TEST(QCRMachExceptionMessages, TheDefaultLayoutIsRead) {
  const auto bytes = defaultRequest(2);
  QCRMachExceptionRequest request;
  ASSERT_TRUE(QCRMachExceptionParseRequest(bytes.data(), 84, kQCRMachExceptionBehaviorDefault | kQCRMachExceptionCodes64,
                                           &request));
  EXPECT_EQ(request.replyPort, 0x2203u);
  EXPECT_EQ(request.id, 2405);
  EXPECT_EQ(request.threadPort, 0x3303u);
  EXPECT_EQ(request.taskPort, 0x4403u);
  EXPECT_EQ(request.exception, 1);
  ASSERT_EQ(request.codeCount, 2u);
  EXPECT_EQ(request.codes[0], 1);
  EXPECT_EQ(request.codes[1], 0x10);

  EXPECT_FALSE(QCRMachExceptionParseRequest(bytes.data(), 83, kQCRMachExceptionBehaviorDefault, &request));
  const auto three_codes = defaultRequest(3);
  EXPECT_FALSE(QCRMachExceptionParseRequest(three_codes.data(), 92, kQCRMachExceptionBehaviorDefault, &request));
  const auto one_code = defaultRequest(1);
  ASSERT_TRUE(QCRMachExceptionParseRequest(one_code.data(), 76, kQCRMachExceptionBehaviorDefault, &request));
  EXPECT_EQ(request.codeCount, 1u);
}

TEST(QCRMachExceptionMessages, TheIdentityProtectedLayoutIsRead) {
  std::vector<std::uint8_t> bytes(88, 0);
  put<std::uint32_t>(bytes, 8, 0x2203);
  put<std::int32_t>(bytes, 20, 2409);
  put<std::uint32_t>(bytes, 24, 1);
  put<std::uint32_t>(bytes, 28, 0x5503);  // task identity token
  put<std::uint64_t>(bytes, 48, 0x123456789ull);
  put<std::int32_t>(bytes, 56, 3);
  put<std::uint32_t>(bytes, 60, 2);
  put<std::int64_t>(bytes, 64, 1);
  put<std::int64_t>(bytes, 72, 0);
  QCRMachExceptionRequest request;
  ASSERT_TRUE(QCRMachExceptionParseRequest(bytes.data(), 80, kQCRMachExceptionBehaviorIdentityProtected, &request));
  EXPECT_EQ(request.taskIdToken, 0x5503u);
  EXPECT_EQ(request.threadId, 0x123456789ull);
  EXPECT_EQ(request.exception, 3);
  EXPECT_EQ(request.codes[0], 1);
  EXPECT_FALSE(QCRMachExceptionParseRequest(bytes.data(), 79, kQCRMachExceptionBehaviorIdentityProtected, &request));
}

TEST(QCRMachExceptionMessages, TheReplyGoesToTheReplyPortWithTheIdentifierPlusOneHundred) {
  const auto bytes = defaultRequest(2);
  QCRMachExceptionRequest request;
  ASSERT_TRUE(QCRMachExceptionParseRequest(bytes.data(), 84, kQCRMachExceptionBehaviorDefault, &request));
  std::uint8_t reply[kQCRMachExceptionReplySize];
  QCRMachExceptionBuildReply(request, 5, reply);
  const std::uint8_t expected[36] = {
      0x12, 0, 0, 0,  36, 0, 0, 0,  0x03, 0x22, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0xc9, 0x09, 0, 0,  // header
      0, 0, 0, 0, 1, 0, 0, 0,                                                                      // data representation
      5, 0, 0, 0};                                                                                 // return code
  EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 36), std::vector<std::uint8_t>(expected, expected + 36));
}

TEST(QCRExceptionSection, TypesFramesAndMissingTexts) {
  EXPECT_STREQ(QCRExceptionNameForType(1), "objective-c");
  EXPECT_STREQ(QCRExceptionNameForType(2), "c++");
  EXPECT_STREQ(QCRExceptionNameForType(3), "unknown");
  EXPECT_STREQ(QCRExceptionNameForType(4), "custom");
  EXPECT_STREQ(QCRExceptionNameForType(7), "unknown");

  testing::TempDir directory;
  const auto path = directory.path() / "exception.qcrrecord";
  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPath(&file, path.c_str(), false));
  QNDStackFrame symbolicated = QNDStackFrame::stackFrameWithSymbol("render()", "view.cpp", 12);
  symbolicated.address = 0x4000;
  symbolicated.library = "libview.so";
  std::vector<QNDStackFrame> frames{symbolicated, QNDStackFrame::stackFrameWithAddress(0x5000)};
  QCRExceptionWrite(&file, 4, "Overheated", nullptr, frames, nullptr);
  QCRExceptionWrite(&file, 2, "std::string", "text", {}, nullptr);
  QCRFileClose(&file);

  const auto sections = QCRFileReadSections(path.string(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  const auto& custom = (*sections)[0]["exception"];
  EXPECT_EQ(custom["type"], "custom");
  EXPECT_EQ(custom["name"], QCRFileHexEncodeString("Overheated"));
  EXPECT_TRUE(custom["reason"].is_null());
  ASSERT_EQ(custom["frames"].size(), 2u);
  EXPECT_EQ(custom["frames"][0], nlohmann::json({{"pc", 0x4000},
                                                 {"symbol", QCRFileHexEncodeString("render()")},
                                                 {"offset", 0},
                                                 {"library", QCRFileHexEncodeString("libview.so")},
                                                 {"file", QCRFileHexEncodeString("view.cpp")},
                                                 {"line", 12}}));
  EXPECT_EQ(custom["frames"][1], nlohmann::json({{"pc", 0x5000}, {"offset", 0}, {"line", 0}}));
  const auto& cpp = (*sections)[1]["exception"];
  EXPECT_EQ(cpp["type"], "c++");
  EXPECT_EQ(cpp["reason"], QCRFileHexEncodeString("text"));
  EXPECT_FALSE(cpp.contains("frames"));
}

}  // namespace
}  // namespace kv::quenda
