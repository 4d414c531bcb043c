// The binary-image table and journal of a process whose crash-time context is set up: the images
// loaded at set-up, a library loaded and unloaded later, lookups by address.

#include <dlfcn.h>
#include <link.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/tests/context_environment.h"

namespace kv::quenda {
namespace {

nlohmann::json journal() {
  QCRBinaryImageCheckForChanges();
  auto sections = QCRFileReadSections((testing::contextReportDirectory() / "binary_images.qcrrecord").string(), false);
  return sections.value_or(nlohmann::json::array());
}

// The journal's sections of `kind` ("load" or "unload") for `path`.
std::vector<nlohmann::json> linesFor(const nlohmann::json& sections, const std::string& kind, const std::string& path) {
  std::vector<nlohmann::json> lines;
  for (const auto& section : sections) {
    if (section.contains(kind) && section[kind]["path"] == path) lines.push_back(section[kind]);
  }
  return lines;
}

std::string libcPath() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&std::fclose), &info), 0);
  return info.dli_fname;
}

// The index of the node whose base is `base`, or -1.
int nodeIndexFor(std::uintptr_t base) {
  for (std::size_t i = 0; i < kQCRBinaryImageNodeCount; ++i) {
    if (qcrContext.writable->binaryImages.nodes[i].base.load() == base) return static_cast<int>(i);
  }
  return -1;
}

TEST(QCRBinaryImages, TheJournalListsTheExecutableAndLibcWithTheirBuildIDs) {
  const auto sections = journal();
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::string& path : {executable, libcPath()}) {
    const auto loads = linesFor(sections, "load", path);
    ASSERT_EQ(loads.size(), 1u) << path << " in " << sections.dump();
    const auto binary = QCRELFBinary::ELFBinaryWithPath(path);
    ASSERT_TRUE(binary) << path;
    ASSERT_FALSE(binary->uuid().empty()) << path;
    EXPECT_EQ(loads[0]["uuid"], binary->uuid()) << path;
    EXPECT_GT(loads[0]["size"].get<std::uint64_t>(), 0u);
  }
}

TEST(QCRBinaryImages, NodesHoldTheImageRangeAndItsUnwindTables) {
  QCRBinaryImageCheckForChanges();
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::fclose), &info), 0);
  QCRBinaryImageNodeFields node;
  ASSERT_TRUE(QCRBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(&std::fclose), &node));
  EXPECT_EQ(node.base, reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  EXPECT_NE(node.ehFrameHeader, 0u);
  EXPECT_NE(node.ehFrame, 0u);
  EXPECT_EQ(node.ehFrame, QCRBinaryImageEHFrameFromHeader(node.ehFrameHeader));
  EXPECT_FALSE(QCRBinaryImageSafeHasUnwindInfo(&node)) << "ELF images carry no compact unwind information";

  EXPECT_FALSE(QCRBinaryImageSafeFindImageForAddress(0x10000, &node));
  int on_stack = 0;
  EXPECT_FALSE(QCRBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(&on_stack), &node));
}

TEST(QCRBinaryImages, ALibraryLoadedAndUnloadedLaterIsJournalledAndItsNodeReused) {
  const std::string path = KV_CRASHNEST_UNWIND_FIXTURE;
  // Counted from what the journal held before (the test may run more than once in a process).
  const std::size_t loads_before = linesFor(journal(), "load", path).size();
  const std::size_t unloads_before = linesFor(journal(), "unload", path).size();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto function = reinterpret_cast<std::uintptr_t>(::dlsym(handle, "kv_fixture_level3"));
  ASSERT_NE(function, 0u);
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(function), &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);

  auto sections = journal();
  auto loads = linesFor(sections, "load", path);
  ASSERT_EQ(loads.size(), loads_before + 1) << sections.dump();
  loads.erase(loads.begin(), loads.begin() + static_cast<long>(loads_before));
  EXPECT_EQ(loads[0]["base"], base);
  const auto binary = QCRELFBinary::ELFBinaryWithPath(path);
  ASSERT_TRUE(binary);
  EXPECT_EQ(loads[0]["uuid"], binary->uuid());
  QCRBinaryImageNodeFields node;
  ASSERT_TRUE(QCRBinaryImageSafeFindImageForAddress(function, &node));
  EXPECT_EQ(node.base, base);
  const int index = nodeIndexFor(base);
  ASSERT_GE(index, 0);
  const auto tracked = QCRLoadedImagesTracked().imageForAddress(function);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->path, path);
  EXPECT_EQ(tracked->uuid, binary->uuid());

  ASSERT_EQ(::dlclose(handle), 0);
  sections = journal();
  const auto unloads = linesFor(sections, "unload", path);
  ASSERT_EQ(unloads.size(), unloads_before + 1) << sections.dump();
  EXPECT_EQ(unloads.back()["base"], base);
  EXPECT_FALSE(QCRBinaryImageSafeFindImageForAddress(function, &node));
  EXPECT_EQ(qcrContext.writable->binaryImages.nodes[index].base.load(), 0u) << "the node is free";
  EXPECT_FALSE(QCRLoadedImagesTracked().imageForAddress(function));

  handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto again = reinterpret_cast<std::uintptr_t>(::dlsym(handle, "kv_fixture_level3"));
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(again), &info), 0);
  sections = journal();
  EXPECT_EQ(linesFor(sections, "load", path).size(), loads_before + 2);
  EXPECT_EQ(nodeIndexFor(reinterpret_cast<std::uintptr_t>(info.dli_fbase)), index) << "the freed node is reused";
  ASSERT_TRUE(QCRBinaryImageSafeFindImageForAddress(again, &node));
  ::dlclose(handle);
}

TEST(QCRBinaryImages, FindingByUUIDGivesTheLoadedImage) {
  const auto binary = QCRELFBinaryOfCurrentExecutable();
  ASSERT_TRUE(binary);
  QCRLoadedImage details;
  ASSERT_TRUE(QCRBinaryImageFindImageForUUID(binary->uuid().c_str(), &details));
  EXPECT_EQ(details.path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(QCRBinaryImageFindImageForUUID("00000000000000000000000000000000", &details));
  EXPECT_FALSE(QCRBinaryImageFindImageForUUID(nullptr, &details));
}

}  // namespace
}  // namespace kv::quenda
