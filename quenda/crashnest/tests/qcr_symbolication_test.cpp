// ELF reading and symbolication against this test program itself, which is linked with a fixed
// build ID (see CMakeLists.txt).

#include "quenda/crashnest/qcr_symbolication.h"

#include <fstream>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_loaded_images.h"
#include "quenda/crashnest/qcr_settings.h"

// Functions whose addresses the fixture reports hold; kept out of line and at global scope so
// their names demangle plainly.
__attribute__((noinline)) int qcrFixtureAlpha(int value) {
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}
__attribute__((noinline)) int qcrFixtureBeta(int value) {
  asm volatile("" ::: "memory");
  return qcrFixtureAlpha(value) * 5 + 2;
}

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBuildIDText = "00112233445566778899aabbccddeeff00112233";
// An image's UUID is the whole build ID.
constexpr const char* kUUID = kBuildIDText;

std::uintptr_t addressOf(int (*function)(int)) { return reinterpret_cast<std::uintptr_t>(function); }

TEST(QCRELFTest, TheRunningProgramsBuildIDIsItsUUIDAndGivesTheBuildInstance) {
  auto binary = QCRELFBinaryOfCurrentExecutable();
  ASSERT_TRUE(binary);
  ASSERT_TRUE(binary->info().buildID);
  EXPECT_EQ(QCRNSDataPrettyDescription(Bytes(binary->info().buildID->begin(), binary->info().buildID->end())),
            kBuildIDText);
  EXPECT_EQ(binary->uuid(), kUUID);
  EXPECT_NE(binary->info().ehFrameHeaderAddress, 0u);
  const std::string architecture = QCRELFArchitectureName(binary->info().machine);
  EXPECT_EQ(architecture, "x86_64");
  // One architecture: the build instance is the SHA-1 of its UUID text.
  EXPECT_EQ(QCRInstanceIdentifierFromUUIDs({{architecture, binary->uuid()}}), QCRHashBytes(kUUID, 40));
  EXPECT_EQ(QCRHashBytes(kUUID, 40), "1135cc4cde71b9766a7c98ddf012b7df97b37466");
  // The settings' build identity is read from the same file.
  const auto model = QCRApplicationIdentifierModel::create();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->architectureUUIDMap(), (std::map<std::string, std::string>{{"x86_64", kUUID}}));
  EXPECT_EQ(model->buildInstanceID(), "1135cc4cde71b9766a7c98ddf012b7df97b37466");

  // The file's own symbols name the fixture functions.
  const QCRELFSymbol* symbol = nullptr;
  for (const QCRELFSymbol& s : binary->symbols()) {
    if (s.name == "_Z15qcrFixtureAlphai") symbol = &s;
  }
  ASSERT_NE(symbol, nullptr);
  EXPECT_GT(symbol->size, 0u);
  EXPECT_EQ(QCRELFFindSymbol(binary->symbols(), symbol->value + 1), symbol);
}

TEST(QCRELFTest, TheLoadedImagesKnowThisProgramByAddressHeaderAndUUID) {
  QCRLoadedImagesLinux images;
  const auto by_uuid = images.imageForUUID(kUUID);
  ASSERT_TRUE(by_uuid);
  EXPECT_EQ(fs::path(by_uuid->path), fs::read_symlink("/proc/self/exe"));
  const auto by_address = images.imageForAddress(addressOf(&qcrFixtureAlpha));
  ASSERT_TRUE(by_address);
  EXPECT_EQ(by_address->base, by_uuid->base);
  EXPECT_EQ(images.imageForHeader(by_uuid->base)->uuid, kUUID);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(by_uuid->base), "\x7f" "ELF", 4), 0);
  EXPECT_NE(by_uuid->ehFrameHeader, 0u);
  EXPECT_FALSE(images.imageForUUID(""));
  EXPECT_FALSE(images.imageForUUID("ffffffffffffffffffffffffffffffff"));
  // A build ID's first 16 bytes do not name the image.
  EXPECT_FALSE(images.imageForUUID("00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(images.imageForAddress(8));
}

TEST(QCRELFTest, NotesAndDamagedFilesAreReadWithinTheirBytes) {
  // namesz 4, descsz 3, type 3, "GNU\0", three bytes and a pad byte.
  const std::uint8_t note[] = {4, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0, 0xAB, 0xCD, 0xEF, 0};
  const auto id = QCRELFBuildIDFromNotes(note, sizeof note);
  ASSERT_TRUE(id);
  EXPECT_EQ(QCRELFBuildIDUUID(*id), "abcdef");
  EXPECT_FALSE(QCRELFBuildIDFromNotes(note, sizeof note - 2));
  const std::uint8_t not_elf[64] = {0x7f, 'E', 'L', 'F', 2, 2};
  EXPECT_FALSE(QCRELFReadInfo(not_elf, sizeof not_elf));
  EXPECT_TRUE(QCRELFReadSymbols(not_elf, sizeof not_elf).empty());
  // The program's own file, cut short, still reads without running past the end.
  auto binary = QCRELFBinaryOfCurrentExecutable();
  ASSERT_TRUE(binary);
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<std::uint8_t> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto info = QCRELFReadInfo(head.data(), head.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->buildID, binary->info().buildID);
  EXPECT_TRUE(QCRELFReadSymbols(head.data(), head.size()).empty());
}

TEST(QCRDemangleTest, CppNamesAndBlocksOfCppFunctions) {
  struct Case {
    const char* raw;
    std::optional<std::string> demangled;
  };
  for (const Case& c : {Case{"__Z3foov_block_invoke", "foo()_block_invoke"},
                        Case{"__Z3foov_block_invoke_2", "foo()_block_invoke_2"},
                        Case{"_Z15qcrFixtureAlphai", "qcrFixtureAlpha(int)"},
                        Case{"_ZN2kv6quenda3barEv", "kv::quenda::bar()"},
                        Case{"main", std::nullopt},
                        Case{"_Znot a name", std::nullopt},
                        Case{"__Z_block_invoke", std::nullopt},
                        Case{"__Z3foov", std::nullopt}}) {
    EXPECT_EQ(QCRDemangleSymbol(c.raw), c.demangled) << c.raw;
  }
}

// A report directory of an earlier run: its metadata, its binary-images journal and a crash
// file whose threads hold addresses of the fixture functions.
class SymbolicateReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "metadata.qcrrecord") << R"({"identity":{"session_id":"abc"}})" << "\n";
    image_ = *QCRLoadedImagesLinux().imageForUUID(kUUID);
  }

  void writeImages(std::uint64_t recorded_base) {
    std::ofstream out(dir_.path() / "binary_images.qcrrecord");
    out << json{{"load", {{"path", "/old/place/kv_crashnest_symbolication_tests"}, {"uuid", "ffffffffffffffffffffffffffffffff"},
                          {"base", 0x1000}, {"size", 0x1000}}}}.dump() << "\n";
    out << json{{"load", {{"path", image_.path}, {"uuid", kUUID}, {"base", recorded_base}, {"size", image_.size}}}}.dump()
        << "\n";
    out << json{{"unload", {{"path", "x"}, {"base", 5}, {"size", 5}}}}.dump() << "\n";
    out << R"({"load":{"path":"y","uuid":"1","base":null,"size":4}})" << "\n";
  }

  // Recorded addresses: the fixture functions moved by the same amount as the base.
  void writeThreads(std::uint64_t recorded_base) {
    const auto recorded = [&](std::uintptr_t address) { return address - image_.base + recorded_base; };
    std::ofstream out(dir_.path() / "signal.qcrrecord");
    out << R"({"signal":{"number":11}})" << "\n";
    out << json{{"threads",
                 {{{"registers", json::object()},
                   {"stacktrace",
                    {recorded(addressOf(&qcrFixtureAlpha) + 4), recorded(addressOf(&qcrFixtureBeta) + 9), 0x1010, 0}}},
                  {{"stacktrace", {0x99999999999}}}}}}
               .dump()
        << "\n";
  }

  json symbolicated() {
    const auto sections = QCRFileReadSections((dir_.path() / "signal.qcrrecord.symbolicated").string(), false);
    return sections ? *sections : json();
  }

  testing::TempDir dir_;
  QCRLoadedImage image_;
};

TEST_F(SymbolicateReport, FramesOfThisProgramGetDemangledNamesOffsetsAndTheLibraryOthersStayEmpty) {
  for (const std::uint64_t recorded_base : {static_cast<std::uint64_t>(image_.base), std::uint64_t{0x5500000000}}) {
    SCOPED_TRACE(recorded_base);
    writeImages(recorded_base);
    writeThreads(recorded_base);
    auto report = QCRInternalReport::reportWithPath(dir_.path().string());
    ASSERT_TRUE(report);
    QCRLoadedImagesLinux images;
    QCRSymbolResolver resolver(images);
    QCRProcessReportOperation operation(*report, resolver);
    operation.main();
    EXPECT_EQ(resolver.binaryImages().size(), 2u);

    const json sections = symbolicated();
    ASSERT_EQ(sections.size(), 1u) << sections.dump();
    const json& threads = sections.at(0).at("threads");
    ASSERT_EQ(threads.size(), 2u);
    const json& first = threads.at(0);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first.at(0), (json{{"symbol", "qcrFixtureAlpha(int)"}, {"raw_symbol", "_Z15qcrFixtureAlphai"},
                                 {"offset", 4}, {"library", "kv_crashnest_symbolication_tests"}}));
    EXPECT_EQ(first.at(1).at("symbol"), "qcrFixtureBeta(int)");
    EXPECT_EQ(first.at(1).at("offset"), 9);
    // An image loaded now with another UUID, and address 0: written, unnamed.
    for (const json& unresolved : {first.at(2), first.at(3), threads.at(1).at(0)}) {
      EXPECT_EQ(unresolved, (json{{"symbol", nullptr}, {"offset", 0}, {"library", nullptr}}));
    }
    fs::remove(dir_.path() / "signal.qcrrecord.symbolicated");
  }
}

TEST_F(SymbolicateReport, AnAddressAtAFunctionsFirstByteIsNamedForWhatPrecedesIt) {
  writeImages(image_.base);
  QCRLoadedImagesLinux images;
  QCRSymbolResolver resolver(images);
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile((dir_.path() / "binary_images.qcrrecord").string()));
  QNDStackFrame inside = QNDStackFrame::stackFrameWithAddress(addressOf(&qcrFixtureBeta) + 1);
  ASSERT_TRUE(resolver.updateStackFrame(inside));
  EXPECT_EQ(inside.rawSymbol, "_Z14qcrFixtureBetai");
  EXPECT_EQ(inside.offset, 1u);
  QNDStackFrame at_start = QNDStackFrame::stackFrameWithAddress(addressOf(&qcrFixtureBeta));
  resolver.updateStackFrame(at_start);
  EXPECT_NE(at_start.rawSymbol, "_Z14qcrFixtureBetai");
  EXPECT_EQ(qcrFixtureBeta(1), 22);
}

TEST_F(SymbolicateReport, FilesWithoutThreadsOrImagesAreSkipped) {
  QCRLoadedImagesLinux images;
  QCRSymbolResolver resolver(images);
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile((dir_.path() / "missing").string()));
  writeImages(image_.base);
  std::ofstream(dir_.path() / "exception.qcrrecord") << R"({"exception":{"name":"x"}})" << "\n";
  auto report = QCRInternalReport::reportWithPath(dir_.path().string());
  ASSERT_TRUE(report);
  QCRProcessReportOperation(*report, resolver).main();
  EXPECT_FALSE(fs::exists(dir_.path() / "exception.qcrrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(dir_.path() / "signal.qcrrecord.symbolicated"));
}

}  // namespace
}  // namespace kv::quenda
