#pragma once

// The images (executable and shared libraries) loaded in this process, looked up by address,
// by header and by UUID (qcr_elf.h: the whole build ID in hex). For the normal program
// only: the Linux list walks the loader's list with dl_iterate_phdr, which takes the loader's
// lock and allocates, so it must never run at crash time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct dl_phdr_info;

namespace kv::quenda {

struct QCRLoadedImage {
  // The file's path ("/proc/self/exe" resolved for the executable).
  std::string path;
  // Where the image's ELF header lies in memory, and the extent of its loaded segments.
  std::uintptr_t base = 0;
  std::uint64_t size = 0;
  // What the loader added to the file's addresses (a runtime address minus `slide` is the
  // file's address).
  std::uintptr_t slide = 0;
  // The build ID's lowercase hex digits; empty for an image without a build ID.
  std::string uuid;
  // The runtime address and size of the PT_GNU_EH_FRAME header; 0 without one.
  std::uintptr_t ehFrameHeader = 0;
  std::uint64_t ehFrameHeaderSize = 0;
};

class QCRLoadedImages {
 public:
  virtual ~QCRLoadedImages() = default;
  // Every loaded image, in the loader's order (the executable first).
  virtual std::vector<QCRLoadedImage> images() const = 0;

  // The first image with base <= address < base + size.
  std::optional<QCRLoadedImage> imageForAddress(std::uintptr_t address) const;
  std::optional<QCRLoadedImage> imageForHeader(std::uintptr_t header) const;
  // Nothing for an empty UUID.
  std::optional<QCRLoadedImage> imageForUUID(const std::string& uuid) const;
};

// The image that one dl_iterate_phdr entry describes; nothing for an entry without loaded
// segments. The loader gives the executable no name: `first` (the loader's first entry) names it
// after /proc/self/exe.
std::optional<QCRLoadedImage> QCRLoadedImageFromPhdrInfo(const dl_phdr_info* info, bool first);

// This process's images, asked of the loader at each call.
class QCRLoadedImagesLinux : public QCRLoadedImages {
 public:
  std::vector<QCRLoadedImage> images() const override;
};

// A fixed list (tests).
class QCRLoadedImagesList : public QCRLoadedImages {
 public:
  explicit QCRLoadedImagesList(std::vector<QCRLoadedImage> images) : images_(std::move(images)) {}
  std::vector<QCRLoadedImage> images() const override { return images_; }

 private:
  std::vector<QCRLoadedImage> images_;
};

}  // namespace kv::quenda
