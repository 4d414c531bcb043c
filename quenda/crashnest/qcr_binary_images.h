#pragma once

// The images (executable and shared libraries) loaded in this process, in two views:
//
// - a fixed table of 1,024 image nodes in the writable context, which crash-time code searches
//   without locks or allocation. A node's base is swapped atomically: 0 marks a free node; a load
//   claims the first free node (0 → base) and then stores the other fields, an unload clears them
//   and then frees the node (base → 0);
// - the journal "binary_images.qcrrecord" in the report directory, one "load" or "unload"
//   section per event ("path", "uuid", "base", "size").
//
// This platform's loader has no add-image and remove-image notifications. At set-up the images
// already loaded are walked with dl_iterate_phdr; afterwards the loader's counters of loads and
// unloads (dlpi_adds, dlpi_subs) are compared every second, and when they moved, the list is
// walked again and the differences become load and unload events. dl_iterate_phdr takes the
// loader's lock and the walk allocates, so all of this runs on the reporter's ".binary-images"
// queue and never at crash time. QCRBinaryImageCheckForChanges runs the comparison at once (after
// a dlopen or dlclose of one's own).
//
// A library loaded less than a second before a crash is not in the table yet. So the crash
// handler, once the other threads are held, walks the loader's list of loaded objects itself
// (QCRBinaryImageSafeRecordNewImages): the public link_map chain of _r_debug, read entry by entry
// through the checked read, with no lock and no allocation (dl_iterate_phdr would take the
// loader's lock, which the crashed thread may hold). Each object not in the table is read from
// memory (ELF header, program headers, build-ID note), claims a node and gets a "load" line in the
// journal, before any stack is unwound. A node is the object's only when both its base and its
// identity (a digest of the build ID, or of the path for an object without one) match: a library
// loaded where another was unloaded since the last comparison takes over the node, after an
// "unload" line for that base.
//
// An image's UUID is its whole build ID as lowercase hex digits (qcr_elf.h). Its
// base is the address of its ELF header (the lowest loaded segment), its size the extent of its
// loaded segments; the exception-frame address is the start of ".eh_frame" (found through the
// ".eh_frame_hdr" that PT_GNU_EH_FRAME locates), which the unwinder searches through the header's
// table. ELF images carry no compact unwind information and no crash-info section: those fields
// stay 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_loaded_images.h"

namespace kv::quenda {

inline constexpr std::size_t kQCRBinaryImageNodeCount = 1024;

struct QCRBinaryImageNode {
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint64_t> size{0};
  std::atomic<std::uint64_t> ehFrame{0};
  std::atomic<std::uint64_t> unwindInfo{0};
  std::atomic<std::uint64_t> crashInfo{0};
  std::atomic<std::uint64_t> ehFrameHeader{0};
  // Tells the image from another loaded later at the same base (QCRBinaryImageIdentity); 0 for
  // none known.
  std::atomic<std::uint64_t> identity{0};
};

// A plain copy of a node's fields.
struct QCRBinaryImageNodeFields {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t ehFrame = 0;
  std::uint64_t unwindInfo = 0;
  std::uint64_t crashInfo = 0;
  std::uint64_t ehFrameHeader = 0;
};

struct QCRBinaryImageStore {
  QCRFile file;
  QCRBinaryImageNode nodes[kQCRBinaryImageNodeCount];
};

// Set-up (called by context set-up): clears the store, then on the images queue resets the
// journal, records every image already loaded, closes the journal and starts the comparison of
// the loader's counters.
void QCRBinaryImageInit();
// Compares the loader's counters now and turns any change into events; waits for them to be
// recorded. Not for crash time.
void QCRBinaryImageCheckForChanges();
// Adds every object on the loader's list that the table lacks: a node each and a "load" line in
// the journal. Async-signal-safe; nothing before set-up. Objects whose ELF header does not lie at
// their load bias (a program linked at a fixed address) are left out.
void QCRBinaryImageSafeRecordNewImages();
// A digest that tells one image from another: of its build ID's hex digits (`uuid`), or of its
// path when it has none; never 0. Async-signal-safe.
std::uint64_t QCRBinaryImageIdentity(const char* uuid, const char* path);
// Copies out the node whose range holds `address`. Async-signal-safe; false before set-up.
bool QCRBinaryImageSafeFindImageForAddress(std::uintptr_t address, QCRBinaryImageNodeFields* node);
// The node's unwind-info address is valid (not in the first page).
bool QCRBinaryImageSafeHasUnwindInfo(const QCRBinaryImageNodeFields* node);
// The loaded image whose UUID is `uuid` (its build ID's lowercase hex digits).
bool QCRBinaryImageFindImageForUUID(const char* uuid, QCRLoadedImage* details);
// Writes the "executable" section of the metadata record for the running executable.
bool QCRBinaryImageRecordMainExecutable(QCRFile* file);
// The start of ".eh_frame" named by the ".eh_frame_hdr" at `header` (read through the checked
// read); 0 when the header cannot be read or is not of version 1.
std::uintptr_t QCRBinaryImageEHFrameFromHeader(std::uintptr_t header);

// The loaded images as the tracked table knows them (path, UUID, base, size and unwind tables),
// in node order. Falls back to asking the loader while the table is not set up.
class QCRLoadedImagesTracked : public QCRLoadedImages {
 public:
  std::vector<QCRLoadedImage> images() const override;
};

}  // namespace kv::quenda
