#pragma once

// Reading Mach-O files: fat and thin files, their slices, load commands and sections. Mach-O
// is a byte format here: every routine works over a byte range (a mapped file or a buffer) and
// never reads outside it, so damaged or hostile files give partial answers, never a fault.
//
// - A fat file (magic 0xCAFEBABE, big-endian) holds a big-endian count of 20-byte architecture
//   records (CPU type, subtype, offset, size, alignment); each names a slice at that offset.
//   Records whose slice lies outside the file are skipped.
// - A thin file starts with 0xFEEDFACE (32-bit) or 0xFEEDFACF (64-bit) in its own byte order;
//   the byte-swapped magics mark a file of the other order, whose fields are swapped on
//   reading. Any other magic gives one slice with CPU type and subtype 0, which has no load
//   commands.
// - Load commands follow the header (28 bytes for 32-bit slices, 32 for 64-bit ones): the
//   header's count of them, each stepping by its own size; the walk stops at a command that
//   is shorter than 8 bytes or does not fit.
//
// The running program of this platform is ELF (qcr_elf.h), so there is no "current" Mach-O
// image: these routines serve files the program is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::quenda {

inline constexpr std::uint32_t kQCRMachOFatMagic = 0xCAFEBABE;
inline constexpr std::uint32_t kQCRMachOMagic32 = 0xFEEDFACE;
inline constexpr std::uint32_t kQCRMachOMagic64 = 0xFEEDFACF;
inline constexpr std::uint32_t kQCRMachOCigam32 = 0xCEFAEDFE;
inline constexpr std::uint32_t kQCRMachOCigam64 = 0xCFFAEDFE;

inline constexpr std::uint32_t kQCRLoadCommandSegment = 0x1;
inline constexpr std::uint32_t kQCRLoadCommandLoadDylib = 0xC;
inline constexpr std::uint32_t kQCRLoadCommandSegment64 = 0x19;
inline constexpr std::uint32_t kQCRLoadCommandUUID = 0x1B;
inline constexpr std::uint32_t kQCRLoadCommandEncryptionInfo = 0x21;
inline constexpr std::uint32_t kQCRLoadCommandVersionMinMacOSX = 0x24;
inline constexpr std::uint32_t kQCRLoadCommandVersionMinIPhoneOS = 0x25;
inline constexpr std::uint32_t kQCRLoadCommandEncryptionInfo64 = 0x2C;
inline constexpr std::uint32_t kQCRLoadCommandVersionMinTVOS = 0x2F;
inline constexpr std::uint32_t kQCRLoadCommandVersionMinWatchOS = 0x30;

inline constexpr std::uint32_t kQCRCPUTypeX86 = 7;
inline constexpr std::uint32_t kQCRCPUTypeX86_64 = 0x01000007;
inline constexpr std::uint32_t kQCRCPUTypeARM = 12;
inline constexpr std::uint32_t kQCRCPUTypeARM64 = 0x0100000C;

// A file mapped whole, read-only.
struct QCRMachOFile {
  int fd = -1;
  const std::uint8_t* mappedFile = nullptr;
  std::size_t mappedSize = 0;
};

// One architecture: where its header starts and how many bytes may be read from there.
struct QCRMachOSlice {
  const std::uint8_t* startAddress = nullptr;
  std::size_t length = 0;
  std::uint32_t cputype = 0;
  std::uint32_t cpusubtype = 0;
};

// One load command inside its slice; `bytes` holds `size` readable bytes.
struct QCRMachOLoadCommand {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  const std::uint8_t* bytes = nullptr;
  bool swapped = false;
};

struct QCRMachOSection {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint32_t offset = 0;
};

struct QCRMachOSegmentCommand {
  std::uint64_t vmaddr = 0;
  std::uint64_t vmsize = 0;
  std::uint64_t fileoff = 0;
  std::uint64_t filesize = 0;
};

struct QCRMachOVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const QCRMachOVersion&) const = default;
};

// Opens a regular file of at least 16 bytes read-only and maps it whole; false (nothing left
// open) otherwise.
bool QCRMachOFileInitWithPath(QCRMachOFile* file, const char* path);
void QCRMachOFileDestroy(QCRMachOFile* file);

void QCRMachOFileEnumerateSlices(const QCRMachOFile* file, const std::function<void(const QCRMachOSlice&)>& block);
void QCRMachOEnumerateSlicesInBuffer(const std::uint8_t* bytes, std::size_t length,
                                     const std::function<void(const QCRMachOSlice&)>& block);
// The first slice whose architecture name is `name`; a slice without a start when none is.
QCRMachOSlice QCRMachOFileSliceWithArchitectureName(const QCRMachOFile* file, const std::string& name);

bool QCRMachOSliceIs64Bit(const QCRMachOSlice& slice);
// "arm64e", "arm64", "armv7s", "armv7k", else the architecture table's name for the pair,
// else "unknown".
const char* QCRMachOSliceGetArchitectureName(const QCRMachOSlice& slice);
void QCRMachOSliceEnumerateLoadCommands(const QCRMachOSlice& slice,
                                        const std::function<void(const QCRMachOLoadCommand&)>& block);
// The named section of a segment (either header form); false when there is none.
bool QCRMachOSliceGetSectionByName(const QCRMachOSlice& slice, const char* segment, const char* section,
                                   QCRMachOSection* out);

// The 16 bytes of an LC_UUID command; nothing for another or a short command.
std::optional<std::array<std::uint8_t, 16>> QCRMachOGetUUID(const QCRMachOLoadCommand& command);
// The install name of a dylib command, up to its terminating zero or the command's end.
std::optional<std::string> QCRMachOGetDylibPath(const QCRMachOLoadCommand& command);
// Whether an encryption-info command's crypt id is non-zero.
bool QCRMachOGetEncrypted(const QCRMachOLoadCommand& command);
// The version and sdk words of a version-min command, unpacked.
QCRMachOVersion QCRMachOGetMinimumOSVersion(const QCRMachOLoadCommand& command);
QCRMachOVersion QCRMachOGetLinkedSDKVersion(const QCRMachOLoadCommand& command);
// Major in bits 16-31, minor in 8-15, patch in 0-7.
QCRMachOVersion QCRMachOVersionFromWord(std::uint32_t word);
// Address, size and file range of a segment command of either form; zero for anything else.
QCRMachOSegmentCommand QCRMachOGetSegmentCommand(const QCRMachOLoadCommand& command);
// "%d.%d.%d"; nothing for no version.
std::optional<std::string> QCRMachOFormatVersion(const QCRMachOVersion* version);

// One architecture of a file, as read from its load commands.
class QCRMachOSliceInfo {
 public:
  explicit QCRMachOSliceInfo(const QCRMachOSlice& slice);
  const QCRMachOSlice& slice() const { return slice_; }
  std::string architectureName() const { return QCRMachOSliceGetArchitectureName(slice_); }
  // 32 lowercase hex digits; empty without an LC_UUID command.
  const std::string& uuid() const { return uuid_; }
  const std::vector<std::string>& linkedDylibs() const { return linked_dylibs_; }
  const QCRMachOVersion& minimumOSVersion() const { return minimum_os_version_; }
  const QCRMachOVersion& linkedSDKVersion() const { return linked_sdk_version_; }

 private:
  QCRMachOSlice slice_;
  std::string uuid_;
  std::vector<std::string> linked_dylibs_;
  QCRMachOVersion minimum_os_version_;
  QCRMachOVersion linked_sdk_version_;
};

// One mapped file and its slices; the mapping lives as long as the object.
class QCRMachOBinary {
 public:
  // Nothing when the file cannot be mapped.
  static std::unique_ptr<QCRMachOBinary> MachOBinaryWithPath(const std::string& path);
  ~QCRMachOBinary();
  QCRMachOBinary(const QCRMachOBinary&) = delete;
  QCRMachOBinary& operator=(const QCRMachOBinary&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<QCRMachOSliceInfo>& slices() const { return slices_; }
  // (uuid, architecture name) per slice, in file order.
  void enumerateUUIDs(const std::function<void(const std::string&, const std::string&)>& block) const;
  const QCRMachOSliceInfo* sliceForArchitecture(const std::string& name) const;
  // SHA-1 (40 lowercase hex digits) of the slices' UUIDs concatenated in the order of their
  // architecture names; computed once.
  const std::string& instanceIdentifier() const;

 private:
  QCRMachOBinary(std::string path, QCRMachOFile file);
  std::string path_;
  QCRMachOFile file_;
  std::vector<QCRMachOSliceInfo> slices_;
  mutable std::optional<std::string> instance_identifier_;
};

// SHA-1 of the UUIDs (by architecture name) concatenated in the order of the names.
std::string QCRInstanceIdentifierFromUUIDs(const std::vector<std::pair<std::string, std::string>>& uuids_by_architecture);

}  // namespace kv::quenda
