#include "quenda/crashnest/qcr_macho.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

std::uint32_t readBig32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t readLittle32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The files are little-endian unless their magic says otherwise.
std::uint32_t read32(const std::uint8_t* p, bool swapped) { return swapped ? readBig32(p) : readLittle32(p); }

std::uint64_t read64(const std::uint8_t* p, bool swapped) {
  const std::uint64_t low = read32(p + (swapped ? 4 : 0), swapped);
  const std::uint64_t high = read32(p + (swapped ? 0 : 4), swapped);
  return (high << 32) | low;
}

struct HeaderForm {
  bool valid = false;
  bool is64 = false;
  bool swapped = false;
  std::size_t size = 0;
};

HeaderForm headerForm(const std::uint8_t* start, std::size_t length) {
  if (start == nullptr || length < 4) return {};
  switch (readLittle32(start)) {
    case kQCRMachOMagic32: return {true, false, false, 28};
    case kQCRMachOMagic64: return {true, true, false, 32};
    case kQCRMachOCigam32: return {true, false, true, 28};
    case kQCRMachOCigam64: return {true, true, true, 32};
    default: return {};
  }
}

bool fixedNameEquals(const std::uint8_t* field, const char* name) {
  char text[17] = {};
  std::memcpy(text, field, 16);
  return std::strcmp(text, name) == 0;
}

}  // namespace

bool QCRMachOFileInitWithPath(QCRMachOFile* file, const char* path) {
  if (file == nullptr || path == nullptr) return false;
  *file = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QCRSDKLogError("Failed to open file %s\n", path);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 16) {
    QCRSDKLogError("Not a mappable file %s\n", path);
    ::close(fd);
    return false;
  }
  void* address = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    QCRSDKLogError("Failed to map file %s\n", path);
    ::close(fd);
    return false;
  }
  file->fd = fd;
  file->mappedFile = static_cast<const std::uint8_t*>(address);
  file->mappedSize = static_cast<std::size_t>(info.st_size);
  return true;
}

void QCRMachOFileDestroy(QCRMachOFile* file) {
  if (file == nullptr) return;
  if (file->mappedFile != nullptr && file->mappedSize > 0) {
    ::munmap(const_cast<std::uint8_t*>(file->mappedFile), file->mappedSize);
  }
  if (file->fd >= 0) ::close(file->fd);
  *file = {};
}

void QCRMachOEnumerateSlicesInBuffer(const std::uint8_t* bytes, std::size_t length,
                                     const std::function<void(const QCRMachOSlice&)>& block) {
  if (bytes == nullptr || length < 4) return;
  if (readBig32(bytes) == kQCRMachOFatMagic) {
    if (length < 8) return;
    const std::uint32_t count = readBig32(bytes + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t record = 8 + std::size_t{i} * 20;
      if (record + 20 > length) break;
      const std::uint32_t offset = readBig32(bytes + record + 8);
      const std::uint32_t size = readBig32(bytes + record + 12);
      if (offset >= length) continue;
      QCRMachOSlice slice;
      slice.startAddress = bytes + offset;
      slice.length = std::min<std::size_t>(size, length - offset);
      slice.cputype = readBig32(bytes + record);
      slice.cpusubtype = readBig32(bytes + record + 4);
      block(slice);
    }
    return;
  }
  QCRMachOSlice slice;
  slice.startAddress = bytes;
  slice.length = length;
  const HeaderForm form = headerForm(bytes, length);
  if (form.valid && length >= 12) {
    slice.cputype = read32(bytes + 4, form.swapped);
    slice.cpusubtype = read32(bytes + 8, form.swapped);
  }
  block(slice);
}

void QCRMachOFileEnumerateSlices(const QCRMachOFile* file, const std::function<void(const QCRMachOSlice&)>& block) {
  if (file == nullptr) return;
  QCRMachOEnumerateSlicesInBuffer(file->mappedFile, file->mappedSize, block);
}

QCRMachOSlice QCRMachOFileSliceWithArchitectureName(const QCRMachOFile* file, const std::string& name) {
  QCRMachOSlice found;
  QCRMachOFileEnumerateSlices(file, [&](const QCRMachOSlice& slice) {
    if (found.startAddress == nullptr && name == QCRMachOSliceGetArchitectureName(slice)) found = slice;
  });
  return found;
}

bool QCRMachOSliceIs64Bit(const QCRMachOSlice& slice) { return headerForm(slice.startAddress, slice.length).is64; }

const char* QCRMachOSliceGetArchitectureName(const QCRMachOSlice& slice) {
  const std::uint32_t subtype = slice.cpusubtype & 0x00FFFFFF;  // without the capability bits
  if (slice.cputype == kQCRCPUTypeARM64) {
    if (subtype == 2) return "arm64e";
    if (subtype == 0) return "arm64";
  }
  if (slice.cputype == kQCRCPUTypeARM) {
    if (subtype == 11) return "armv7s";
    if (subtype == 12) return "armv7k";
  }
  struct Architecture {
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    const char* name;
  };
  // The first entry of a CPU type is its generic name, used for subtypes not listed.
  static constexpr Architecture kArchitectures[] = {
      {kQCRCPUTypeX86, 3, "i386"},         {kQCRCPUTypeX86_64, 3, "x86_64"},   {kQCRCPUTypeX86_64, 8, "x86_64h"},
      {kQCRCPUTypeARM, 0, "arm"},          {kQCRCPUTypeARM, 5, "armv4t"},      {kQCRCPUTypeARM, 6, "armv6"},
      {kQCRCPUTypeARM, 7, "armv5"},        {kQCRCPUTypeARM, 9, "armv7"},       {kQCRCPUTypeARM, 10, "armv7f"},
      {kQCRCPUTypeARM, 13, "armv8"},       {kQCRCPUTypeARM, 14, "armv6m"},     {kQCRCPUTypeARM, 15, "armv7m"},
      {kQCRCPUTypeARM, 16, "armv7em"},     {kQCRCPUTypeARM64, 0, "arm64"},     {kQCRCPUTypeARM64, 1, "arm64v8"},
      {0x0200000C, 1, "arm64_32"},         {18, 0, "ppc"},                     {0x01000012, 0, "ppc64"},
  };
  for (const Architecture& a : kArchitectures) {
    if (a.cputype == slice.cputype && a.cpusubtype == subtype) return a.name;
  }
  for (const Architecture& a : kArchitectures) {
    if (a.cputype == slice.cputype) return a.name;
  }
  return "unknown";
}

void QCRMachOSliceEnumerateLoadCommands(const QCRMachOSlice& slice,
                                        const std::function<void(const QCRMachOLoadCommand&)>& block) {
  const HeaderForm form = headerForm(slice.startAddress, slice.length);
  if (!form.valid || slice.length < form.size) return;
  const std::uint32_t count = read32(slice.startAddress + 16, form.swapped);
  std::size_t at = form.size;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 8 > slice.length) return;
    QCRMachOLoadCommand command;
    command.type = read32(slice.startAddress + at, form.swapped);
    command.size = read32(slice.startAddress + at + 4, form.swapped);
    command.bytes = slice.startAddress + at;
    command.swapped = form.swapped;
    if (command.size < 8 || command.size > slice.length - at) return;
    block(command);
    at += command.size;
  }
}

bool QCRMachOSliceGetSectionByName(const QCRMachOSlice& slice, const char* segment, const char* section,
                                   QCRMachOSection* out) {
  if (segment == nullptr || section == nullptr || out == nullptr) return false;
  bool found = false;
  QCRMachOSliceEnumerateLoadCommands(slice, [&](const QCRMachOLoadCommand& command) {
    if (found) return;
    const bool is64 = command.type == kQCRLoadCommandSegment64;
    if (!is64 && command.type != kQCRLoadCommandSegment) return;
    const std::size_t header = is64 ? 72 : 56;
    const std::size_t entry = is64 ? 80 : 68;
    if (command.size < header || !fixedNameEquals(command.bytes + 8, segment)) return;
    const std::uint32_t sections = read32(command.bytes + (is64 ? 64 : 48), command.swapped);
    for (std::uint32_t i = 0; i < sections; ++i) {
      const std::size_t at = header + std::size_t{i} * entry;
      if (at + entry > command.size) return;
      const std::uint8_t* s = command.bytes + at;
      if (!fixedNameEquals(s, section)) continue;
      if (is64) {
        out->addr = read64(s + 32, command.swapped);
        out->size = read64(s + 40, command.swapped);
        out->offset = read32(s + 48, command.swapped);
      } else {
        out->addr = read32(s + 32, command.swapped);
        out->size = read32(s + 36, command.swapped);
        out->offset = read32(s + 40, command.swapped);
      }
      found = true;
      return;
    }
  });
  return found;
}

std::optional<std::array<std::uint8_t, 16>> QCRMachOGetUUID(const QCRMachOLoadCommand& command) {
  if (command.type != kQCRLoadCommandUUID || command.size < 24 || command.bytes == nullptr) return std::nullopt;
  std::array<std::uint8_t, 16> uuid{};
  std::memcpy(uuid.data(), command.bytes + 8, 16);
  return uuid;
}

std::optional<std::string> QCRMachOGetDylibPath(const QCRMachOLoadCommand& command) {
  if (command.bytes == nullptr || command.size < 24) return std::nullopt;
  const std::uint32_t offset = read32(command.bytes + 8, command.swapped);
  if (offset < 24 || offset >= command.size) return std::nullopt;
  const char* name = reinterpret_cast<const char*>(command.bytes + offset);
  return std::string(name, strnlen(name, command.size - offset));
}

bool QCRMachOGetEncrypted(const QCRMachOLoadCommand& command) {
  if (command.bytes == nullptr || command.size < 20) return false;
  if (command.type != kQCRLoadCommandEncryptionInfo && command.type != kQCRLoadCommandEncryptionInfo64) return false;
  return read32(command.bytes + 16, command.swapped) != 0;
}

QCRMachOVersion QCRMachOVersionFromWord(std::uint32_t word) {
  return {word >> 16, (word >> 8) & 0xFF, word & 0xFF};
}

QCRMachOVersion QCRMachOGetMinimumOSVersion(const QCRMachOLoadCommand& command) {
  if (command.bytes == nullptr || command.size < 16) return {};
  return QCRMachOVersionFromWord(read32(command.bytes + 8, command.swapped));
}

QCRMachOVersion QCRMachOGetLinkedSDKVersion(const QCRMachOLoadCommand& command) {
  if (command.bytes == nullptr || command.size < 16) return {};
  return QCRMachOVersionFromWord(read32(command.bytes + 12, command.swapped));
}

QCRMachOSegmentCommand QCRMachOGetSegmentCommand(const QCRMachOLoadCommand& command) {
  QCRMachOSegmentCommand segment;
  if (command.bytes == nullptr) return segment;
  if (command.type == kQCRLoadCommandSegment64 && command.size >= 72) {
    segment.vmaddr = read64(command.bytes + 24, command.swapped);
    segment.vmsize = read64(command.bytes + 32, command.swapped);
    segment.fileoff = read64(command.bytes + 40, command.swapped);
    segment.filesize = read64(command.bytes + 48, command.swapped);
  } else if (command.type == kQCRLoadCommandSegment && command.size >= 56) {
    segment.vmaddr = read32(command.bytes + 24, command.swapped);
    segment.vmsize = read32(command.bytes + 28, command.swapped);
    segment.fileoff = read32(command.bytes + 32, command.swapped);
    segment.filesize = read32(command.bytes + 36, command.swapped);
  }
  return segment;
}

std::optional<std::string> QCRMachOFormatVersion(const QCRMachOVersion* version) {
  if (version == nullptr) return std::nullopt;
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
}

QCRMachOSliceInfo::QCRMachOSliceInfo(const QCRMachOSlice& slice) : slice_(slice) {
  QCRMachOSliceEnumerateLoadCommands(slice_, [&](const QCRMachOLoadCommand& command) {
    switch (command.type) {
      case kQCRLoadCommandUUID:
        if (const auto uuid = QCRMachOGetUUID(command)) uuid_ = QCRUUIDToNSString(*uuid);
        break;
      case kQCRLoadCommandLoadDylib:
        if (auto path = QCRMachOGetDylibPath(command)) linked_dylibs_.push_back(std::move(*path));
        break;
      case kQCRLoadCommandVersionMinMacOSX:
      case kQCRLoadCommandVersionMinIPhoneOS:
      case kQCRLoadCommandVersionMinTVOS:
      case kQCRLoadCommandVersionMinWatchOS:
        minimum_os_version_ = QCRMachOGetMinimumOSVersion(command);
        linked_sdk_version_ = QCRMachOGetLinkedSDKVersion(command);
        break;
      default:
        break;
    }
  });
}

std::unique_ptr<QCRMachOBinary> QCRMachOBinary::MachOBinaryWithPath(const std::string& path) {
  QCRMachOFile file;
  if (!QCRMachOFileInitWithPath(&file, path.c_str())) return nullptr;
  return std::unique_ptr<QCRMachOBinary>(new QCRMachOBinary(path, file));
}

QCRMachOBinary::QCRMachOBinary(std::string path, QCRMachOFile file) : path_(std::move(path)), file_(file) {
  QCRMachOFileEnumerateSlices(&file_, [&](const QCRMachOSlice& slice) { slices_.emplace_back(slice); });
}

QCRMachOBinary::~QCRMachOBinary() { QCRMachOFileDestroy(&file_); }

void QCRMachOBinary::enumerateUUIDs(const std::function<void(const std::string&, const std::string&)>& block) const {
  for (const QCRMachOSliceInfo& slice : slices_) block(slice.uuid(), slice.architectureName());
}

const QCRMachOSliceInfo* QCRMachOBinary::sliceForArchitecture(const std::string& name) const {
  for (const QCRMachOSliceInfo& slice : slices_) {
    if (slice.architectureName() == name) return &slice;
  }
  return nullptr;
}

const std::string& QCRMachOBinary::instanceIdentifier() const {
  if (!instance_identifier_) {
    std::vector<std::pair<std::string, std::string>> uuids;
    for (const QCRMachOSliceInfo& slice : slices_) uuids.emplace_back(slice.architectureName(), slice.uuid());
    instance_identifier_ = QCRInstanceIdentifierFromUUIDs(uuids);
  }
  return *instance_identifier_;
}

std::string QCRInstanceIdentifierFromUUIDs(const std::vector<std::pair<std::string, std::string>>& uuids_by_architecture) {
  auto sorted = uuids_by_architecture;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [architecture, uuid] : sorted) text += uuid;
  return QCRHashBytes(text.data(), text.size());
}

}  // namespace kv::quenda
