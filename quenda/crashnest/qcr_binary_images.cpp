#include "quenda/crashnest/qcr_binary_images.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_macho.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// What the journal and the loaded-images view need beyond the node: touched on the images queue
// only, never at crash time. Never destroyed: the images queue lives as long as the process and
// may still be writing here while the process exits.
struct NodeDetails {
  QCRLoadedImage image;
};
NodeDetails* const node_details = new NodeDetails[kQCRBinaryImageNodeCount];

// The images the events so far describe (tracked in the table or not), on the images queue.
std::vector<QCRLoadedImage>* known_images = nullptr;
unsigned long long last_adds = 0;
unsigned long long last_subs = 0;
bool counters_read = false;

constexpr double kChangeCheckInterval = 1.0;

struct LoaderCounters {
  bool present = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

int readCounters(dl_phdr_info* info, std::size_t size, void* context) {
  auto* counters = static_cast<LoaderCounters*>(context);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counters->present = true;
    counters->adds = info->dlpi_adds;
    counters->subs = info->dlpi_subs;
  }
  return 1;  // the first entry holds them; stop
}

bool sameImage(const QCRLoadedImage& a, const QCRLoadedImage& b) { return a.base == b.base && a.path == b.path; }

// Claims a node for a loaded image (or takes the one that already holds its base, which a crash
// handler may have claimed) and stores its fields; the node's index, or -1 when all are taken.
// Async-signal-safe.
long claimNode(std::uint64_t base, std::uint64_t size, std::uint64_t eh_frame, std::uint64_t eh_frame_header,
               std::uint64_t identity) {
  QCRWritableContext* writable = qcrContext.writable;
  if (writable == nullptr) return -1;
  QCRBinaryImageNode* nodes = writable->binaryImages.nodes;
  long index = -1;
  for (std::size_t i = 0; i < kQCRBinaryImageNodeCount && index < 0; ++i) {
    if (nodes[i].base.load() == base) index = static_cast<long>(i);
  }
  for (std::size_t i = 0; i < kQCRBinaryImageNodeCount && index < 0; ++i) {
    std::uint64_t expected = 0;
    if (nodes[i].base.compare_exchange_strong(expected, base)) index = static_cast<long>(i);
  }
  if (index < 0) return -1;
  QCRBinaryImageNode& node = nodes[index];
  node.size.store(size);
  node.ehFrame.store(eh_frame);
  node.ehFrameHeader.store(eh_frame_header);
  node.unwindInfo.store(0);
  node.crashInfo.store(0);
  node.identity.store(identity);
  return index;
}

void storeNode(bool load, const QCRLoadedImage& image, std::uintptr_t eh_frame) {
  QCRWritableContext* writable = qcrContext.writable;
  if (writable == nullptr) {
    QCRSDKLogWarn("Error: Writable context is NULL\n");
    return;
  }
  QCRBinaryImageNode* nodes = writable->binaryImages.nodes;
  if (load) {
    const long index = claimNode(image.base, image.size, eh_frame, image.ehFrameHeader,
                                 QCRBinaryImageIdentity(image.uuid.c_str(), image.path.c_str()));
    if (index >= 0) {
      node_details[index].image = image;
      return;
    }
  } else {
    for (std::size_t i = 0; i < kQCRBinaryImageNodeCount; ++i) {
      if (nodes[i].base.load() != image.base) continue;
      nodes[i].size.store(0);
      nodes[i].ehFrame.store(0);
      nodes[i].ehFrameHeader.store(0);
      nodes[i].unwindInfo.store(0);
      nodes[i].crashInfo.store(0);
      nodes[i].identity.store(0);
      node_details[i].image = QCRLoadedImage();
      std::uint64_t expected = image.base;
      if (nodes[i].base.compare_exchange_strong(expected, 0)) return;
      QCRSDKLogWarn("Error: Failed to swap during image unload\n");
      break;
    }
  }
  QCRSDKLogWarn("Error: Unable to track a %s node %p\n", load ? "loaded" : "unloaded",
                reinterpret_cast<void*>(image.base));
}

// One "load" or "unload" section of the journal. Async-signal-safe.
void writeJournalSection(QCRFile* file, bool load, const char* path, const char* uuid, std::uint64_t base,
                         std::uint64_t size) {
  QCRFileWriteSectionStart(file, load ? "load" : "unload");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryString(file, "path", path);
  QCRFileWriteHashEntryString(file, "uuid", uuid);
  QCRFileWriteHashEntryUint64(file, "base", base);
  QCRFileWriteHashEntryUint64(file, "size", size);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

void writeJournalLine(bool load, const QCRLoadedImage& image) {
  QCRWritableContext* writable = qcrContext.writable;
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  if (writable == nullptr || readonly == nullptr) return;
  QCRFile* file = &writable->binaryImages.file;
  const bool opened_here = !QCRFileIsOpen(file);
  if (opened_here && !QCRFileInitWithPath(file, readonly->binaryImagesPath, false)) {
    QCRSDKLogWarn("Error: unable to open binary image log file\n");
    return;
  }
  writeJournalSection(file, load, image.path.c_str(), image.uuid.empty() ? nullptr : image.uuid.c_str(), image.base,
                      image.size);
  if (opened_here) QCRFileClose(file);
}

// The most loader entries and program headers a crash-time walk reads.
constexpr std::size_t kSafeWalkEntryLimit = 4096;
constexpr std::size_t kSafeProgramHeaderLimit = 64;
constexpr std::size_t kSafeNotesCapacity = 1024;
constexpr std::size_t kSafeBuildIDLimit = 64;
constexpr std::size_t kSafePathCapacity = 1024;

// What a crash handler can learn of one loaded object from memory alone.
struct SafeImage {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t ehFrameHeader = 0;
  char uuid[2 * kSafeBuildIDLimit + 1] = {};
};

// The image whose load bias is `bias`: its ELF header lies there when its first loaded segment
// starts the file at address 0, as for every shared object and position-independent program.
// False for anything else. Async-signal-safe (checked reads only).
bool safeReadImage(std::uintptr_t bias, SafeImage* image) {
  ElfW(Ehdr) header;
  if (!QCRReadMemory(reinterpret_cast<const void*>(bias), &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
      header.e_phnum > kSafeProgramHeaderLimit) {
    return false;
  }
  ElfW(Phdr) programs[kSafeProgramHeaderLimit];
  if (!QCRReadMemory(reinterpret_cast<const void*>(bias + header.e_phoff), programs,
                     header.e_phnum * sizeof(ElfW(Phdr)))) {
    return false;
  }
  bool any_load = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr)& program = programs[i];
    if (program.p_type == PT_LOAD) {
      if (!any_load || program.p_vaddr < start) start = program.p_vaddr;
      if (!any_load || program.p_vaddr + program.p_memsz > end) end = program.p_vaddr + program.p_memsz;
      any_load = true;
    } else if (program.p_type == PT_GNU_EH_FRAME) {
      image->ehFrameHeader = bias + program.p_vaddr;
    } else if (program.p_type == PT_NOTE && image->uuid[0] == '\0') {
      std::uint8_t notes[kSafeNotesCapacity];
      const std::size_t length = program.p_memsz < sizeof notes ? program.p_memsz : sizeof notes;
      const std::uint8_t* build_id = nullptr;
      std::size_t build_id_length = 0;
      if (QCRReadMemory(reinterpret_cast<const void*>(bias + program.p_vaddr), notes, length) &&
          QCRELFSafeFindBuildID(notes, length, &build_id, &build_id_length) && build_id_length <= kSafeBuildIDLimit) {
        QCRSafeHexToString(build_id, build_id_length, image->uuid);
      }
    }
  }
  if (!any_load || start != 0) return false;
  image->base = bias;
  image->size = end;
  return true;
}

enum class NodeMatch { kNone, kSameImage, kOtherImage };

// Whether a node holds `base`, and if so whether for the image of `identity` or for one that
// was unloaded since (its node not freed yet). A node of unknown identity counts as the same
// image, as does any for the executable (`identity` 0), which is never unloaded.
NodeMatch nodeForBase(const QCRWritableContext* writable, std::uint64_t base, std::uint64_t identity) {
  for (const QCRBinaryImageNode& node : writable->binaryImages.nodes) {
    if (node.base.load() != base) continue;
    const std::uint64_t held = node.identity.load();
    return held == 0 || identity == 0 || held == identity ? NodeMatch::kSameImage : NodeMatch::kOtherImage;
  }
  return NodeMatch::kNone;
}

// Appends to the journal through a descriptor of its own: an "unload" section for the image that
// held the same base before, when `replaces`, then the "load" section. A line that a held thread
// left unfinished is ended first, so that ours stay whole.
void safeAppendLoad(const char* journal, const char* path, const SafeImage& image, bool replaces) {
  QCRFile file;
  if (journal == nullptr || !QCRFileInitWithPath(&file, journal, false)) {
    QCRSDKLogWarn("Error: unable to open binary image log file\n");
    return;
  }
  char last = '\n';
  if (file.bytes_written > 0 && ::pread(file.fd, &last, 1, static_cast<off_t>(file.bytes_written - 1)) == 1 &&
      last != '\n') {
    QCRFileWriteWithRetries(file.fd, "\n", 1);
  }
  // Which image that was is not known here without allocating; its base is what matters.
  if (replaces) writeJournalSection(&file, false, nullptr, nullptr, image.base, 0);
  writeJournalSection(&file, true, path, image.uuid[0] == '\0' ? nullptr : image.uuid, image.base, image.size);
  QCRFileClose(&file);
}

// One load or unload, on the images queue.
void recordEvent(bool load, const QCRLoadedImage& image) {
  storeNode(load, image, load ? QCRBinaryImageEHFrameFromHeader(image.ehFrameHeader) : 0);
  writeJournalLine(load, image);
}

// Compares the loader's counters with the last ones seen and, when they moved (or at the first
// call), turns the differences between the loader's list and the known images into events. On
// the images queue.
void checkForChanges() {
  LoaderCounters counters;
  dl_iterate_phdr(readCounters, &counters);
  if (counters_read && counters.present && counters.adds == last_adds && counters.subs == last_subs) return;
  counters_read = true;
  last_adds = counters.adds;
  last_subs = counters.subs;

  const std::vector<QCRLoadedImage> current = QCRLoadedImagesLinux().images();
  if (known_images == nullptr) known_images = new std::vector<QCRLoadedImage>();
  std::vector<QCRLoadedImage> kept;
  for (const QCRLoadedImage& known : *known_images) {
    bool still_loaded = false;
    for (const QCRLoadedImage& image : current) still_loaded = still_loaded || sameImage(known, image);
    if (still_loaded) {
      kept.push_back(known);
    } else {
      recordEvent(false, known);
    }
  }
  for (const QCRLoadedImage& image : current) {
    bool known = false;
    for (const QCRLoadedImage& k : kept) known = known || sameImage(k, image);
    if (known) continue;
    recordEvent(true, image);
    kept.push_back(image);
  }
  *known_images = std::move(kept);
}

void scheduleChangeCheck() {
  platform::SerialQueue* queue = QCRBinaryImagesQueue();
  if (queue == nullptr) return;
  queue->post_after(kChangeCheckInterval, [] {
    checkForChanges();
    scheduleChangeCheck();
  });
}

}  // namespace

void QCRBinaryImageInit() {
  QCRWritableContext* writable = qcrContext.writable;
  platform::SerialQueue* queue = QCRBinaryImagesQueue();
  if (writable == nullptr || queue == nullptr) return;
  for (QCRBinaryImageNode& node : writable->binaryImages.nodes) {
    node.base.store(0);
    node.size.store(0);
    node.ehFrame.store(0);
    node.unwindInfo.store(0);
    node.crashInfo.store(0);
    node.ehFrameHeader.store(0);
    node.identity.store(0);
  }
  writable->binaryImages.file = QCRFile();

  queue->post([] {
    const char* path = qcrContext.readonly->binaryImagesPath;
    if (path != nullptr && ::unlink(path) != 0 && errno != ENOENT) {
      QCRSDKLogWarn("Unable to reset the binary image log file %s\n", std::strerror(errno));
    }
    if (path == nullptr || !QCRFileInitWithPath(&qcrContext.writable->binaryImages.file, path, false)) {
      QCRSDKLogWarn("Error: Unable to open the binary image log file during init\n");
    }
  });
  // Every image already loaded, while the journal stays open; then it is closed.
  queue->post([] { checkForChanges(); });
  queue->post([] { QCRFileClose(&qcrContext.writable->binaryImages.file); });
  scheduleChangeCheck();
}

void QCRBinaryImageCheckForChanges() {
  platform::SerialQueue* queue = QCRBinaryImagesQueue();
  if (queue == nullptr) return;
  if (queue->isCurrent()) {
    checkForChanges();
  } else {
    (void)queue->sync([] { checkForChanges(); });
  }
}

void QCRBinaryImageSafeRecordNewImages() {
  QCRWritableContext* writable = qcrContext.writable;
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  if (writable == nullptr || readonly == nullptr || !QCRContextIsInitialized()) return;
  const r_debug* debug = &_r_debug;
  link_map* next = nullptr;
  if (!QCRReadMemory(&debug->r_map, &next, sizeof next)) return;
  for (std::size_t walked = 0; next != nullptr && walked < kSafeWalkEntryLimit; ++walked) {
    link_map entry;
    if (!QCRReadMemory(next, &entry, sizeof entry)) return;
    next = entry.l_next;
    SafeImage image;
    if (entry.l_addr == 0 || !safeReadImage(entry.l_addr, &image)) continue;
    char path[kSafePathCapacity] = {};
    for (std::size_t i = 0; entry.l_name != nullptr && i + 1 < sizeof path; ++i) {
      if (!QCRReadMemory(entry.l_name + i, &path[i], 1) || path[i] == '\0') {
        path[i] = '\0';
        break;
      }
    }
    // The loader gives the executable no name; it is never unloaded.
    const std::uint64_t identity = path[0] == '\0' ? 0 : QCRBinaryImageIdentity(image.uuid, path);
    const NodeMatch match = nodeForBase(writable, image.base, identity);
    if (match == NodeMatch::kSameImage) continue;
    if (match == NodeMatch::kOtherImage) {
      QCRSDKLogWarn("Recording an image loaded where another was unloaded since the last look: %s\n", path);
    } else {
      QCRSDKLogWarn("Recording an image loaded since the last look: %s\n", path);
    }
    if (claimNode(image.base, image.size, QCRBinaryImageEHFrameFromHeader(image.ehFrameHeader), image.ehFrameHeader,
                  identity) < 0) {
      QCRSDKLogWarn("Error: Unable to track a %s node %p\n", "loaded", reinterpret_cast<void*>(image.base));
    }
    safeAppendLoad(readonly->binaryImagesPath, path, image, match == NodeMatch::kOtherImage);
  }
}

std::uint64_t QCRBinaryImageIdentity(const char* uuid, const char* path) {
  // 64-bit FNV-1a, with a mark of which text it digests.
  const bool by_uuid = uuid != nullptr && uuid[0] != '\0';
  const char* text = by_uuid ? uuid : (path != nullptr ? path : "");
  std::uint64_t digest = 0xcbf29ce484222325ull;
  const auto mix = [&digest](unsigned char byte) {
    digest ^= byte;
    digest *= 0x100000001b3ull;
  };
  mix(by_uuid ? 'u' : 'p');
  for (const char* c = text; *c != '\0'; ++c) mix(static_cast<unsigned char>(*c));
  return digest == 0 ? 1 : digest;
}

bool QCRBinaryImageSafeFindImageForAddress(std::uintptr_t address, QCRBinaryImageNodeFields* node) {
  if (node == nullptr || !QCRContextIsInitialized()) return false;
  QCRWritableContext* writable = qcrContext.writable;
  if (writable == nullptr) return false;
  for (std::size_t i = 0; i < kQCRBinaryImageNodeCount; ++i) {
    const QCRBinaryImageNode& candidate = writable->binaryImages.nodes[i];
    const std::uint64_t base = candidate.base.load(std::memory_order_acquire);
    if (base == 0 || address < base) continue;
    const std::uint64_t size = candidate.size.load();
    if (address - base >= size) continue;
    node->base = base;
    node->size = size;
    node->ehFrame = candidate.ehFrame.load();
    node->unwindInfo = candidate.unwindInfo.load();
    node->crashInfo = candidate.crashInfo.load();
    node->ehFrameHeader = candidate.ehFrameHeader.load();
    return true;
  }
  return false;
}

bool QCRBinaryImageSafeHasUnwindInfo(const QCRBinaryImageNodeFields* node) {
  return node != nullptr && node->unwindInfo >= kQCRMinimumValidAddress;
}

bool QCRBinaryImageFindImageForUUID(const char* uuid, QCRLoadedImage* details) {
  if (uuid == nullptr || details == nullptr) {
    QCRSDKLogWarn("null input\n");
    return false;
  }
  auto image = QCRLoadedImagesLinux().imageForUUID(uuid);
  if (!image) return false;
  *details = std::move(*image);
  return true;
}

bool QCRBinaryImageRecordMainExecutable(QCRFile* file) {
  const std::vector<QCRLoadedImage> images = QCRLoadedImagesLinux().images();
  if (images.empty()) return false;
  const QCRLoadedImage& main = images.front();
  ElfW(Half) machine = 0;
  QCRReadMemory(reinterpret_cast<const char*>(main.base) + offsetof(ElfW(Ehdr), e_machine), &machine, sizeof machine);
  const QCRMachOVersion none;
  QCRFileWriteSectionStart(file, "executable");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryString(file, "architecture", QCRELFArchitectureName(machine));
  if (file == nullptr || !QCRFileIsOpen(file)) {
    QCRSDKLogWarn("Error: file is invalid\n");
  } else {
    QCRFileWriteHashEntryString(file, "uuid", main.uuid.empty() ? nullptr : main.uuid.c_str());
    QCRFileWriteHashEntryUint64(file, "base", main.base);
    QCRFileWriteHashEntryUint64(file, "size", main.size);
  }
  QCRFileWriteHashEntryBoolean(file, "encrypted", false);
  QCRFileWriteHashEntryNSString(file, "minimum_sdk_version", QCRMachOFormatVersion(&none));
  QCRFileWriteHashEntryNSString(file, "built_sdk_version", QCRMachOFormatVersion(&none));
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
  return true;
}

std::uintptr_t QCRBinaryImageEHFrameFromHeader(std::uintptr_t header) {
  // version (1), eh_frame_ptr encoding, FDE count encoding, table encoding, then eh_frame_ptr.
  std::uint8_t head[4];
  if (header < kQCRMinimumValidAddress || !QCRReadMemory(reinterpret_cast<const void*>(header), head, sizeof head) ||
      head[0] != 1) {
    return 0;
  }
  const std::uint8_t encoding = head[1];
  const std::uintptr_t field = header + 4;
  std::uintptr_t value = 0;
  switch (encoding & 0x0F) {
    case 0x03: {  // udata4
      std::uint32_t v = 0;
      if (!QCRReadMemory(reinterpret_cast<const void*>(field), &v, sizeof v)) return 0;
      value = v;
      break;
    }
    case 0x0B: {  // sdata4
      std::int32_t v = 0;
      if (!QCRReadMemory(reinterpret_cast<const void*>(field), &v, sizeof v)) return 0;
      value = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(v));
      break;
    }
    case 0x04:
    case 0x0C:
    case 0x00: {  // 8 bytes
      std::uint64_t v = 0;
      if (!QCRReadMemory(reinterpret_cast<const void*>(field), &v, sizeof v)) return 0;
      value = v;
      break;
    }
    default:
      return 0;
  }
  if ((encoding & 0x70) == 0x10) value += field;  // pc-relative
  else if ((encoding & 0x70) == 0x30) value += header;  // data-relative
  return value;
}

std::vector<QCRLoadedImage> QCRLoadedImagesTracked::images() const {
  platform::SerialQueue* queue = QCRBinaryImagesQueue();
  QCRWritableContext* writable = qcrContext.writable;
  if (queue == nullptr || writable == nullptr || !QCRContextIsInitialized()) return QCRLoadedImagesLinux().images();
  std::vector<QCRLoadedImage> images;
  auto collect = [&] {
    for (std::size_t i = 0; i < kQCRBinaryImageNodeCount; ++i) {
      if (writable->binaryImages.nodes[i].base.load() != 0) images.push_back(node_details[i].image);
    }
  };
  if (queue->isCurrent()) {
    collect();
  } else {
    (void)queue->sync(collect);
  }
  return images;
}

}  // namespace kv::quenda
