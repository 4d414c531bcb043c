#include "quenda/crashnest/qcr_loaded_images.h"

#include <elf.h>
#include <link.h>

#include <filesystem>
#include <system_error>

#include "quenda/crashnest/qcr_elf.h"

namespace kv::quenda {

std::optional<QCRLoadedImage> QCRLoadedImages::imageForAddress(std::uintptr_t address) const {
  for (QCRLoadedImage& image : images()) {
    if (image.base <= address && address - image.base < image.size) return std::move(image);
  }
  return std::nullopt;
}

std::optional<QCRLoadedImage> QCRLoadedImages::imageForHeader(std::uintptr_t header) const {
  for (QCRLoadedImage& image : images()) {
    if (image.base == header) return std::move(image);
  }
  return std::nullopt;
}

std::optional<QCRLoadedImage> QCRLoadedImages::imageForUUID(const std::string& uuid) const {
  if (uuid.empty()) return std::nullopt;
  for (QCRLoadedImage& image : images()) {
    if (image.uuid == uuid) return std::move(image);
  }
  return std::nullopt;
}

std::optional<QCRLoadedImage> QCRLoadedImageFromPhdrInfo(const dl_phdr_info* info, bool first) {
  QCRLoadedImage image;
  image.slide = info->dlpi_addr;
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    image.path = info->dlpi_name;
  } else if (first) {
    std::error_code ec;
    image.path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  bool any_load = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    if (program.p_type == PT_LOAD) {
      if (!any_load || program.p_vaddr < start) start = program.p_vaddr;
      if (!any_load || program.p_vaddr + program.p_memsz > end) end = program.p_vaddr + program.p_memsz;
      any_load = true;
    } else if (program.p_type == PT_NOTE && image.uuid.empty()) {
      // Notes are in a loaded, readable segment.
      const auto* notes = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + program.p_vaddr);
      if (const auto build_id = QCRELFBuildIDFromNotes(notes, program.p_memsz)) image.uuid = QCRELFBuildIDUUID(*build_id);
    } else if (program.p_type == PT_GNU_EH_FRAME) {
      image.ehFrameHeader = info->dlpi_addr + program.p_vaddr;
      image.ehFrameHeaderSize = program.p_memsz;
    }
  }
  if (!any_load) return std::nullopt;
  image.base = info->dlpi_addr + start;
  image.size = end - start;
  return image;
}

namespace {

int addImage(dl_phdr_info* info, std::size_t, void* context) {
  auto* images = static_cast<std::vector<QCRLoadedImage>*>(context);
  if (auto image = QCRLoadedImageFromPhdrInfo(info, images->empty())) images->push_back(std::move(*image));
  return 0;
}

}  // namespace

std::vector<QCRLoadedImage> QCRLoadedImagesLinux::images() const {
  std::vector<QCRLoadedImage> images;
  dl_iterate_phdr(addImage, &images);
  return images;
}

}  // namespace kv::quenda
