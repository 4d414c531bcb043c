#pragma once

// Reading ELF images, the running program's own format, for the build identity and for
// symbolication. Like the Mach-O routines, everything works over a byte range (a mapped file,
// or an image's notes in memory) and never reads outside it. Little-endian files only, 32- or
// 64-bit.
//
// - Build ID: the NT_GNU_BUILD_ID note ("GNU") of a PT_NOTE segment. An image's UUID is its
//   whole build ID as lowercase hex digits (40 for the usual 20-byte SHA-1 build ID): symbol
//   servers and debug-file stores know an image by all of it, so no byte is dropped.
// - PT_GNU_EH_FRAME: the address and size of the unwind table's header.
// - Size: the extent of the PT_LOAD segments, from the lowest address to the highest end.
// - Symbols: the defined, non-zero function and object symbols of ".symtab" when the file has
//   one, else of ".dynsym"; sorted by address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenda/crashnest/qcr_macho.h"

namespace kv::quenda {

struct QCRELFSymbol {
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::string name;
};

struct QCRELFInfo {
  bool is64 = false;
  std::uint16_t machine = 0;
  std::optional<std::vector<std::uint8_t>> buildID;
  std::uint64_t ehFrameHeaderAddress = 0;  // 0 without PT_GNU_EH_FRAME
  std::uint64_t ehFrameHeaderSize = 0;
  std::uint64_t loadStart = 0;  // the lowest PT_LOAD address
  std::uint64_t loadEnd = 0;
};

// Nothing when the bytes are not a little-endian ELF file.
std::optional<QCRELFInfo> QCRELFReadInfo(const std::uint8_t* bytes, std::size_t length);
std::vector<QCRELFSymbol> QCRELFReadSymbols(const std::uint8_t* bytes, std::size_t length);
// Points `build_id` at the NT_GNU_BUILD_ID descriptor among a run of notes; false when there is
// none. Async-signal-safe (reads only the given bytes).
bool QCRELFSafeFindBuildID(const std::uint8_t* notes, std::size_t length, const std::uint8_t** build_id,
                           std::size_t* build_id_length);
// The NT_GNU_BUILD_ID descriptor among a run of notes; nothing when there is none.
std::optional<std::vector<std::uint8_t>> QCRELFBuildIDFromNotes(const std::uint8_t* notes, std::size_t length);
// A build ID as lowercase hex digits, two per byte.
std::string QCRELFBuildIDUUID(const std::vector<std::uint8_t>& build_id);
// "x86_64", "arm64", "i386", "arm", else "unknown".
const char* QCRELFArchitectureName(std::uint16_t machine);

// The symbol that holds `address` (a link-time address): the nearest at or below it, unless
// that one has a size and ends at or before the address. Nothing for an address below all.
const QCRELFSymbol* QCRELFFindSymbol(const std::vector<QCRELFSymbol>& sorted_symbols, std::uint64_t address);

// One mapped ELF file; symbols are read on first use.
class QCRELFBinary {
 public:
  static std::unique_ptr<QCRELFBinary> ELFBinaryWithPath(const std::string& path);
  ~QCRELFBinary();
  QCRELFBinary(const QCRELFBinary&) = delete;
  QCRELFBinary& operator=(const QCRELFBinary&) = delete;

  const std::string& path() const { return path_; }
  const QCRELFInfo& info() const { return info_; }
  // The image's UUID; empty without a build ID.
  std::string uuid() const;
  const std::vector<QCRELFSymbol>& symbols() const;

 private:
  QCRELFBinary(std::string path, QCRMachOFile file, QCRELFInfo info);
  std::string path_;
  QCRMachOFile file_;
  QCRELFInfo info_;
  mutable std::optional<std::vector<QCRELFSymbol>> symbols_;
};

// The running executable's file (through /proc/self/exe).
std::unique_ptr<QCRELFBinary> QCRELFBinaryOfCurrentExecutable();

}  // namespace kv::quenda
