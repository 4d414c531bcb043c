/*
 * Parses little-endian 32- and 64-bit ELF images held in a byte buffer. A header check picks the
 * width, then templated readers walk the program headers (build-ID note, unwind-table header, load
 * extent) or the section headers (symbol table), checking offsets against the buffer length before
 * copying structs out. QCRELFBinary maps a file with the QCRMachOFile routines, parses header info
 * at creation, keeps the mapping until destruction and reads symbols only on the first symbols()
 * call. The symbol reader's sort order is what QCRELFFindSymbol's backward walk relies on.
 */
#include "quenda/crashnest/qcr_elf.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "quenda/crashnest/qcr_byte_utilities.h"

namespace kv::quenda {

namespace {

template <typename T>
bool readAt(const std::uint8_t* bytes, std::size_t length, std::uint64_t offset, T* out) {
  // Testing offset against length first keeps length - offset from wrapping; with length 64,
  // offset 60 and an 8-byte T, 8 > 4 rejects the read.
  if (offset > length || sizeof(T) > length - offset) return false;
  std::memcpy(out, bytes + offset, sizeof(T));
  return true;
}

bool rangeFits(std::size_t length, std::uint64_t offset, std::uint64_t size) {
  return offset <= length && size <= length - offset;
}

bool isLittleEndianELF(const std::uint8_t* bytes, std::size_t length, bool* is64) {
  if (bytes == nullptr || length < EI_NIDENT || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return false;
  // Fields are copied as raw bytes with no byte swapping, so big-endian files are rejected here;
  // *is64 is written only on success.
  if (bytes[EI_DATA] != ELFDATA2LSB) return false;
  if (bytes[EI_CLASS] == ELFCLASS64) {
    *is64 = true;
    return true;
  }
  if (bytes[EI_CLASS] == ELFCLASS32) {
    *is64 = false;
    return true;
  }
  return false;
}

template <typename Ehdr, typename Phdr>
std::optional<QCRELFInfo> readInfo(const std::uint8_t* bytes, std::size_t length, bool is64) {
  Ehdr header;
  if (!readAt(bytes, length, 0, &header)) return std::nullopt;
  QCRELFInfo info;
  info.is64 = is64;
  info.machine = header.e_machine;
  // A program-header size that does not match the struct leaves only the width and machine filled
  // in.
  if (header.e_phentsize != sizeof(Phdr)) return info;
  bool any_load = false;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    Phdr program;
    // The first header that falls outside the buffer ends the walk, keeping what was gathered so
    // far.
    if (!readAt(bytes, length, header.e_phoff + i * sizeof(Phdr), &program)) break;
    switch (program.p_type) {
      case PT_NOTE:
        // A later PT_NOTE is still tried when earlier ones held no build ID; once one is found the
        // rest are skipped.
        if (!info.buildID && rangeFits(length, program.p_offset, program.p_filesz)) {
          info.buildID = QCRELFBuildIDFromNotes(bytes + program.p_offset, program.p_filesz);
        }
        break;
      case PT_GNU_EH_FRAME:
        info.ehFrameHeaderAddress = program.p_vaddr;
        info.ehFrameHeaderSize = program.p_memsz;
        break;
      case PT_LOAD: {
        // any_load makes the first segment seed the extent instead of comparing with the zero
        // defaults; segments at 0x1000 (memsz 0x800) and 0x3000 (memsz 0x200) give loadStart
        // 0x1000 and loadEnd 0x3200.
        const std::uint64_t end = program.p_vaddr + program.p_memsz;
        if (!any_load || program.p_vaddr < info.loadStart) info.loadStart = program.p_vaddr;
        if (!any_load || end > info.loadEnd) info.loadEnd = end;
        any_load = true;
        break;
      }
      default:
        break;
    }
  }
  return info;
}

// Type is a function adapting the width's symbol-type macro, since a macro cannot be a template
// argument.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Type)(unsigned char)>
std::vector<QCRELFSymbol> readSymbols(const std::uint8_t* bytes, std::size_t length) {
  std::vector<QCRELFSymbol> symbols;
  Ehdr header;
  if (!readAt(bytes, length, 0, &header) || header.e_shentsize != sizeof(Shdr)) return symbols;
  auto section = [&](std::uint64_t index, Shdr* out) {
    return index < header.e_shnum && readAt(bytes, length, header.e_shoff + index * sizeof(Shdr), out);
  };
  // .symtab when present, else .dynsym.
  std::optional<Shdr> table;
  // Every section is scanned for SHT_SYMTAB before any SHT_DYNSYM is considered.
  for (const std::uint32_t wanted : {static_cast<std::uint32_t>(SHT_SYMTAB), static_cast<std::uint32_t>(SHT_DYNSYM)}) {
    for (std::uint64_t i = 0; i < header.e_shnum && !table; ++i) {
      Shdr candidate;
      if (section(i, &candidate) && candidate.sh_type == wanted) table = candidate;
    }
    if (table) break;
  }
  Shdr strings;
  // sh_link names the symbol table's string section and goes through the same index bound as any
  // other section.
  if (!table || table->sh_entsize != sizeof(Sym) || !section(table->sh_link, &strings)) return symbols;
  if (!rangeFits(length, table->sh_offset, table->sh_size) || !rangeFits(length, strings.sh_offset, strings.sh_size)) {
    return symbols;
  }
  const char* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
  const std::uint64_t count = table->sh_size / sizeof(Sym);
  for (std::uint64_t i = 0; i < count; ++i) {
    Sym symbol;
    std::memcpy(&symbol, bytes + table->sh_offset + i * sizeof(Sym), sizeof(Sym));
    const unsigned char type = Type(symbol.st_info);
    if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) continue;
    // A name offset past the string table skips the symbol, and strnlen below stops an
    // unterminated name at the table's end.
    if (symbol.st_name >= strings.sh_size) continue;
    const char* name = names + symbol.st_name;
    QCRELFSymbol out;
    out.value = symbol.st_value;
    out.size = symbol.st_size;
    out.name.assign(name, strnlen(name, strings.sh_size - symbol.st_name));
    if (!out.name.empty()) symbols.push_back(std::move(out));
  }
  std::sort(symbols.begin(), symbols.end(), [](const QCRELFSymbol& a, const QCRELFSymbol& b) {
    // Ties on address put the larger size first, so the smallest symbol at an address sits last
    // among them, which is where QCRELFFindSymbol's backward walk starts.
    return a.value != b.value ? a.value < b.value : a.size > b.size;
  });
  return symbols;
}

unsigned char type64(unsigned char info) { return ELF64_ST_TYPE(info); }
unsigned char type32(unsigned char info) { return ELF32_ST_TYPE(info); }

}  // namespace

bool QCRELFSafeFindBuildID(const std::uint8_t* notes, std::size_t length, const std::uint8_t** build_id,
                           std::size_t* build_id_length) {
  if (notes == nullptr || build_id == nullptr || build_id_length == nullptr) return false;
  std::size_t at = 0;
  // A note is a 12-byte header (name size, descriptor size, type) then name and descriptor, each
  // padded to 4 bytes; name size 4 and descriptor size 20 at offset 0 give name_at 12,
  // descriptor_at 16 and next 36.
  auto aligned = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
  while (at + 12 <= length) {
    std::uint32_t name_size, descriptor_size, type;
    std::memcpy(&name_size, notes + at, 4);
    std::memcpy(&descriptor_size, notes + at + 4, 4);
    std::memcpy(&type, notes + at + 8, 4);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t descriptor_at = name_at + aligned(name_size);
    const std::uint64_t next = descriptor_at + aligned(descriptor_size);
    // Since descriptor_at lies past the padded name, this one check also keeps the name inside the
    // buffer; the 64-bit sums cannot wrap on 32-bit sizes.
    if (descriptor_at > length || descriptor_size > length - descriptor_at) return false;
    if (type == NT_GNU_BUILD_ID && name_size == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
      *build_id = notes + descriptor_at;
      *build_id_length = descriptor_size;
      return true;
    }
    // Tested only after the match, so a build ID in the last note is found even when its padding
    // runs past the end.
    if (next > length) return false;
    at = static_cast<std::size_t>(next);
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> QCRELFBuildIDFromNotes(const std::uint8_t* notes, std::size_t length) {
  const std::uint8_t* build_id = nullptr;
  std::size_t build_id_length = 0;
  if (!QCRELFSafeFindBuildID(notes, length, &build_id, &build_id_length)) return std::nullopt;
  // The descriptor bytes are copied out, so the result outlives the buffer.
  return std::vector<std::uint8_t>(build_id, build_id + build_id_length);
}

std::string QCRELFBuildIDUUID(const std::vector<std::uint8_t>& build_id) {
  return QCRNSDataPrettyDescription(Bytes(build_id.begin(), build_id.end()));
}

const char* QCRELFArchitectureName(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "arm";
    default: return "unknown";
  }
}

std::optional<QCRELFInfo> QCRELFReadInfo(const std::uint8_t* bytes, std::size_t length) {
  bool is64 = false;
  if (!isLittleEndianELF(bytes, length, &is64)) return std::nullopt;
  return is64 ? readInfo<Elf64_Ehdr, Elf64_Phdr>(bytes, length, true)
              : readInfo<Elf32_Ehdr, Elf32_Phdr>(bytes, length, false);
}

std::vector<QCRELFSymbol> QCRELFReadSymbols(const std::uint8_t* bytes, std::size_t length) {
  bool is64 = false;
  if (!isLittleEndianELF(bytes, length, &is64)) return {};
  return is64 ? readSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, type64>(bytes, length)
              : readSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, type32>(bytes, length);
}

const QCRELFSymbol* QCRELFFindSymbol(const std::vector<QCRELFSymbol>& sorted_symbols, std::uint64_t address) {
  auto after = std::upper_bound(sorted_symbols.begin(), sorted_symbols.end(), address,
                                [](std::uint64_t a, const QCRELFSymbol& s) { return a < s.value; });
  // Among the symbols at or below the address, the nearest one that still holds it.
  while (after != sorted_symbols.begin()) {
    --after;
    // With symbols at 0x1000 of sizes 0x100 and 0x10, address 0x1050 misses the 0x10 one, steps
    // back to the same-start 0x100 one and returns it; a size of 0 counts as reaching the address.
    if (after->size == 0 || address < after->value + after->size) return &*after;
    // A sized symbol that ends before the address: an earlier, larger one may still hold it,
    // but only one starting at the same place is worth a look.
    if (after == sorted_symbols.begin() || std::prev(after)->value != after->value) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<QCRELFBinary> QCRELFBinary::ELFBinaryWithPath(const std::string& path) {
  QCRMachOFile file;
  // On a parse failure the mapping is released here; on success the binary takes it over and its
  // destructor releases it.
  if (!QCRMachOFileInitWithPath(&file, path.c_str())) return nullptr;
  auto info = QCRELFReadInfo(file.mappedFile, file.mappedSize);
  if (!info) {
    QCRMachOFileDestroy(&file);
    return nullptr;
  }
  return std::unique_ptr<QCRELFBinary>(new QCRELFBinary(path, file, std::move(*info)));
}

QCRELFBinary::QCRELFBinary(std::string path, QCRMachOFile file, QCRELFInfo info)
    : path_(std::move(path)), file_(file), info_(std::move(info)) {}

QCRELFBinary::~QCRELFBinary() { QCRMachOFileDestroy(&file_); }

std::string QCRELFBinary::uuid() const { return info_.buildID ? QCRELFBuildIDUUID(*info_.buildID) : std::string(); }

const std::vector<QCRELFSymbol>& QCRELFBinary::symbols() const {
  // The result, even an empty vector, is cached, so the file is read for symbols at most once.
  if (!symbols_) symbols_ = QCRELFReadSymbols(file_.mappedFile, file_.mappedSize);
  return *symbols_;
}

std::unique_ptr<QCRELFBinary> QCRELFBinaryOfCurrentExecutable() { return QCRELFBinary::ELFBinaryWithPath("/proc/self/exe"); }

}  // namespace kv::quenda
