/*
 * Reads DWARF call-frame information (CIE and FDE records in ".eh_frame", found through the
 * ".eh_frame_hdr" search table) from process memory and uses it to turn one frame's registers into
 * its caller's. Every memory access passes through one counted checked read, either directly or
 * through a QCRUnwindBlockReader that caches a window of a bounded block. Unwinding runs in a
 * fixed order: parse the FDE and its CIE, run the CIE's instructions to get the initial rules, run
 * the FDE's instructions up to the PC, find the CFA, then apply each register rule. DWARF
 * expressions, used for CFA and register rules, run on a small stack machine whose overflow or
 * underflow marks the stack invalid and ends the evaluation.
 */
#include "quenda/crashnest/qcr_unwind_dwarf.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// Total number of checked reads since start, reported by QCRDwarfReadCount; relaxed ordering is
// enough because the value is only a tally with no data ordered after it.
std::atomic<std::uint64_t> read_count{0};

// Every read of process memory made here: one checked read, counted.
bool checkedRead(std::uintptr_t address, void* destination, std::size_t length) {
  // Counted before the read, so failed reads are included in the tally.
  read_count.fetch_add(1, std::memory_order_relaxed);
  return QCRReadMemory(reinterpret_cast<const void*>(address), destination, length);
}

// Whether `length` bytes from `cursor` stay within a block that ends at `end`: the length is
// compared with what remains, so that no sum can wrap past the top of the address space.
bool fitsBefore(std::uintptr_t cursor, std::uint64_t length, std::uintptr_t end) {
  // Example: cursor 0x1000 and end 0x1010 allow a length of 0x10 but not 0x11. A cursor already
  // past `end` fails for any length, which also keeps `end - cursor` from wrapping.
  return cursor <= end && length <= end - cursor;
}

// The parsers read at their cursor through a block's reader, or, without one, with a checked
// read each (single values at addresses of their own).
template <typename T>
bool take(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, T* value) {
  // The cursor moves only after a successful read, so on failure it still points at the value that
  // could not be read.
  if (cursor == nullptr || value == nullptr) return false;
  // With a reader, the read must also lie before the reader's end; without one, only the address
  // itself bounds the read.
  const bool read =
      reader != nullptr ? reader->read(*cursor, value, sizeof(T)) : checkedRead(*cursor, value, sizeof(T));
  if (!read) return false;
  *cursor += sizeof(T);
  return true;
}

// The 7-bit groups of a LEB128 number (at most 10 bytes, a full 64-bit value); `shift` receives
// the number of bits read and `last` the final byte, for sign extension.
bool takeLEB128(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::uint64_t* value, unsigned* shift,
                std::uint8_t* last) {
  // The caller's `shift` and `last` pointers are not checked for null; each wrapper passes locals.
  if (cursor == nullptr || value == nullptr) return false;
  std::uint64_t result = 0;
  *shift = 0;
  // A LEB128 number that has not ended after 10 bytes is refused rather than read further.
  for (int i = 0; i < 10; ++i) {
    if (!take(reader, cursor, last)) return false;
    // Example: bytes 0xE5 0x8E 0x26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. On the tenth
    // byte the shift is 63, so only that byte's lowest bit can land; anything beyond bit 63 is
    // dropped.
    if (*shift < 64) result |= static_cast<std::uint64_t>(*last & 0x7F) << *shift;
    *shift += 7;
    if ((*last & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  // Ten bytes, each with its continuation bit set.
  return false;
}

// Unsigned LEB128; the shift and final byte are only needed for signed values.
bool takeULEB128(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::uint64_t* value) {
  unsigned shift = 0;
  std::uint8_t last = 0;
  return takeLEB128(reader, cursor, value, &shift, &last);
}

bool takeSLEB128(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::int64_t* value) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  std::uint8_t last = 0;
  if (value == nullptr || !takeLEB128(reader, cursor, &result, &shift, &last)) return false;
  // Bit 6 of the last byte is the sign; ones fill every bit above those read. Example: the single
  // byte 0x7F leaves shift 7 and result 0x7F, which becomes 0xFF...FF, that is -1. With shift 64
  // or more every bit is already set from the input.
  if (shift < 64 && (last & 0x40) != 0) result |= ~std::uint64_t{0} << shift;
  *value = static_cast<std::int64_t>(result);
  return true;
}

bool takeString(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, char* buffer, std::size_t capacity) {
  // `capacity` counts the terminator, so a string of capacity or more characters fails instead of
  // being cut short.
  if (cursor == nullptr || buffer == nullptr || capacity == 0) return false;
  for (std::size_t i = 0; i < capacity; ++i) {
    std::uint8_t byte = 0;
    if (!take(reader, cursor, &byte)) return false;
    // The buffer holds the bytes read even when the call fails, though then without a terminator.
    buffer[i] = static_cast<char>(byte);
    if (byte == 0) return true;
  }
  return false;
}

// A 32-bit length of 0xFFFFFFFF is an escape: the real length follows as a 64-bit value. Either
// way the length counts the bytes after the length field itself.
bool takeRecordLength(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::uint64_t* length) {
  std::uint32_t short_length = 0;
  if (length == nullptr || !take(reader, cursor, &short_length)) return false;
  if (short_length != 0xFFFFFFFFu) {
    *length = short_length;
    return true;
  }
  return take(reader, cursor, length);
}

// An address read through an indirect encoding lies anywhere: it is read on its own.
bool takeEncodedAddress(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::uint8_t encoding, std::uintptr_t* value) {
  // Encoding 0xFF means the address is omitted: the value is 0 and no bytes are consumed.
  if (cursor == nullptr || value == nullptr) return false;
  if (encoding == 0xFF) {
    *value = 0;
    return true;
  }
  // The field's own address, kept before the cursor moves, is the base for a PC-relative value.
  const std::uintptr_t field = *cursor;
  std::uint64_t result = 0;
  // The low four bits give the stored size and signedness. Formats 0x0, 0x4 and 0xC all take 8
  // bytes; 0x1 and 0x9 are LEB128; 0x2, 0x3 read 2 and 4 unsigned bytes, and 0xA, 0xB read 2 and 4
  // signed ones.
  switch (encoding & 0x0F) {
    case 0x0:
    case 0x4:
    case 0xC: {
      std::uint64_t v = 0;
      if (!take(reader, cursor, &v)) return false;
      result = v;
      break;
    }
    case 0x1:
      if (!takeULEB128(reader, cursor, &result)) return false;
      break;
    case 0x2: {
      std::uint16_t v = 0;
      if (!take(reader, cursor, &v)) return false;
      result = v;
      break;
    }
    case 0x3: {
      std::uint32_t v = 0;
      if (!take(reader, cursor, &v)) return false;
      result = v;
      break;
    }
    case 0x9: {
      std::int64_t v = 0;
      if (!takeSLEB128(reader, cursor, &v)) return false;
      result = static_cast<std::uint64_t>(v);
      break;
    }
    case 0xA: {
      std::int16_t v = 0;
      if (!take(reader, cursor, &v)) return false;
      // Signed formats are widened as signed, so a negative 16- or 32-bit value gives a high-set
      // 64-bit value that later wraps correctly when added to the field address.
      result = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    case 0xB: {
      std::int32_t v = 0;
      if (!take(reader, cursor, &v)) return false;
      result = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    default:
      QCRSDKLogError("Unhandled: encoding 0x%02x\n", static_cast<unsigned>(encoding));
      return false;
  }
  // Bits 4-6 choose what the value is relative to; only absolute and relative to the field are
  // accepted. Example: encoding 0x1B at field 0x1000 with the 4-byte value -0x100 gives 0xF00.
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      result += field;
      break;
    default:
      QCRSDKLogError("Unhandled: relative encoding 0x%02x\n", static_cast<unsigned>(encoding));
      return false;
  }
  // Bit 7 means the computed value is the address of the real pointer, read with a checked read of
  // its own since it may lie outside the block being parsed.
  if ((encoding & 0x80) != 0) {
    std::uintptr_t indirect = static_cast<std::uintptr_t>(result);
    return take(nullptr, &indirect, value);
  }
  *value = static_cast<std::uintptr_t>(result);
  return true;
}

// The general register behind a DWARF register number; -1 for none.
int gregForDwarf(std::uint64_t number) {
  // Indexed by the DWARF x86-64 register number: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp,
  // 7 rsp, 8-15 r8-r15, 16 the return address, held here as rip.
  static constexpr int kMap[kQCRDwarfRegisterCount] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                       REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                       REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  // Numbers past the table give -1, which the get and set functions reject.
  return number < kQCRDwarfRegisterCount ? kMap[number] : -1;
}

// Skips an expression block (ULEB128 length, then the bytes) that must lie within the
// instructions that `reader` reads, leaving its start in `block`.
bool takeExpressionBlock(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, std::uintptr_t* block) {
  *block = *cursor;
  // `reader` must not be null: its end bounds the block.
  std::uint64_t length = 0;
  if (!takeULEB128(reader, cursor, &length)) return false;
  // The block's bytes are skipped, not read; the rule keeps the block's start, and the expression
  // is read only when evaluated.
  if (!fitsBefore(*cursor, length, reader->end())) {
    QCRSDKLogError("Error: A DWARF expression runs past the end of its instructions\n");
    return false;
  }
  *cursor += length;
  return true;
}

}  // namespace

// --- Reading at a cursor ---------------------------------------------------------------------

std::uint64_t QCRDwarfReadCount() { return read_count.load(std::memory_order_relaxed); }

// Serves reads from `window_`, a copy of memory starting at `start_` that holds `count_` valid
// bytes, refilling it only when the requested bytes are not all inside it.
bool QCRUnwindBlockReader::read(std::uintptr_t address, void* destination, std::size_t length) {
  // A read larger than the window, or running past the block's end, fails without touching memory.
  if (length > sizeof window_ || !fitsBefore(address, length, end_)) return false;
  // The three comparisons test that [address, address + length) lies inside [start_, start_ +
  // count_) without forming either sum, so nothing can wrap.
  if (address < start_ || address - start_ > count_ || length > count_ - (address - start_)) {
    constexpr std::uintptr_t kPage = 4096;
    // Bytes left on the address's page; with 4096-byte pages, address 0x1FFC leaves 4.
    const std::uintptr_t to_page_end = kPage - (address & (kPage - 1));
    // The refill stops at the page end so that a cached read does not touch a following page the
    // request does not need; example: address 0x1FFC, length 4, block end far away gives count 4.
    std::size_t count = std::min<std::uintptr_t>({sizeof window_, end_ - address, to_page_end});
    // If the request itself crosses the page end, the read is widened to the request, which
    // earlier checks keep within the window and the block.
    count = std::max(count, length);
    // Emptied first so that a failed refill leaves no stale bytes that a later read could match.
    count_ = 0;
    if (!checkedRead(address, window_, count)) return false;
    start_ = address;
    count_ = count;
  }
  std::memcpy(destination, window_ + (address - start_), length);
  return true;
}

// The public parsers read with no block reader: each value is one checked read at the cursor,
// bounded only by the address space, and the cursor advances only on success.
bool QCRParseUint8AndAdvance(std::uintptr_t* cursor, std::uint8_t* value) { return take(nullptr, cursor, value); }
bool QCRParseUint16AndAdvance(std::uintptr_t* cursor, std::uint16_t* value) { return take(nullptr, cursor, value); }
bool QCRParseInt16AndAdvance(std::uintptr_t* cursor, std::int16_t* value) { return take(nullptr, cursor, value); }
bool QCRParseUint32AndAdvance(std::uintptr_t* cursor, std::uint32_t* value) { return take(nullptr, cursor, value); }
bool QCRParseInt32AndAdvance(std::uintptr_t* cursor, std::int32_t* value) { return take(nullptr, cursor, value); }
bool QCRParseUint64AndAdvance(std::uintptr_t* cursor, std::uint64_t* value) { return take(nullptr, cursor, value); }
bool QCRParseInt64AndAdvance(std::uintptr_t* cursor, std::int64_t* value) { return take(nullptr, cursor, value); }
bool QCRParsePointerAndAdvance(std::uintptr_t* cursor, std::uintptr_t* value) { return take(nullptr, cursor, value); }

bool QCRParseULEB128AndAdvance(std::uintptr_t* cursor, std::uint64_t* value) {
  return takeULEB128(nullptr, cursor, value);
}

bool QCRParseLEB128AndAdvance(std::uintptr_t* cursor, std::int64_t* value) {
  return takeSLEB128(nullptr, cursor, value);
}

bool QCRParseStringAndAdvance(std::uintptr_t* cursor, char* buffer, std::size_t capacity) {
  return takeString(nullptr, cursor, buffer, capacity);
}

bool QCRParseRecordLengthAndAdvance(std::uintptr_t* cursor, std::uint64_t* length) {
  return takeRecordLength(nullptr, cursor, length);
}

bool QCRParseAddressWithEncodingAndAdvance(std::uintptr_t* cursor, std::uint8_t encoding, std::uintptr_t* value) {
  return takeEncodedAddress(nullptr, cursor, encoding, value);
}

// --- Records ---------------------------------------------------------------------------------

bool QCRDwarfCIEIsValid(const QCRDwarfCIERecord* cie) {
  // A CIE counts as valid when present, non-empty and of version 1 or 3, the only versions the
  // parser accepts.
  return cie != nullptr && cie->length != 0 && (cie->version == 1 || cie->version == 3);
}

bool QCRDwarfCIEHasAugmentationData(const QCRDwarfCIERecord* cie) {
  // A leading 'z' says augmentation data with a length prefix follows the fixed fields.
  return cie != nullptr && cie->augmentation[0] == 'z';
}

bool QCRDwarfParseCIERecord(QCRDwarfCIERecord* cie, std::uintptr_t address, std::uintptr_t end) {
  // The record is reset first, so fields the CIE does not set (encodings, personality, signal
  // flag) read as zero after parsing.
  if (cie == nullptr || address < kQCRMinimumValidAddress) return false;
  *cie = QCRDwarfCIERecord();
  QCRUnwindBlockReader reader(end);
  std::uintptr_t cursor = address;
  // `end` bounds the whole search; after the length is known the reader is narrowed to the record
  // itself.
  if (!takeRecordLength(&reader, &cursor, &cie->length)) return false;
  if (cie->length == 0) {
    QCRSDKLogError("Error: CIE length invalid\n");
    return false;
  }
  if (!fitsBefore(cursor, cie->length, end)) {
    QCRSDKLogError("Error: CIE length invalid\n");
    return false;
  }
  // Cannot wrap: fitsBefore has just shown that the record lies before `end`.
  const std::uintptr_t record_end = cursor + cie->length;
  reader.narrow(record_end);
  std::uint32_t id = 0;
  if (!take(&reader, &cursor, &id)) return false;
  // In ".eh_frame" a CIE carries the id 0; a different id is logged and parsing goes on.
  if (id != 0) QCRSDKLogError("Error: CIE flag not found\n");
  if (!take(&reader, &cursor, &cie->version)) return false;
  if (cie->version != 1 && cie->version != 3) {
    QCRSDKLogError("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
    return false;
  }
  if (!takeString(&reader, &cursor, cie->augmentation, sizeof cie->augmentation)) return false;
  if (!takeULEB128(&reader, &cursor, &cie->codeAlignmentFactor)) return false;
  if (!takeSLEB128(&reader, &cursor, &cie->dataAlignmentFactor)) return false;
  // Version 3 stores the return-address register as ULEB128, version 1 as one byte.
  if (cie->version == 3) {
    if (!takeULEB128(&reader, &cursor, &cie->returnAddressRegister)) return false;
  } else {
    std::uint8_t ra = 0;
    if (!take(&reader, &cursor, &ra)) return false;
    cie->returnAddressRegister = ra;
  }
  // Each letter after 'z' consumes its field from the augmentation data in the string's order: 'L'
  // an LSDA encoding byte, 'P' an encoding and a personality address, 'R' the FDE pointer
  // encoding, 'S' no data but marks a signal frame.
  if (cie->augmentation[0] == 'z') {
    std::uint64_t data_length = 0;
    if (!takeULEB128(&reader, &cursor, &data_length)) return false;
    if (!fitsBefore(cursor, data_length, record_end)) {
      QCRSDKLogError("Error: CIE augmentation data runs past the end of the record\n");
      return false;
    }
    // Cannot wrap: checked by fitsBefore against the record's end just above.
    const std::uintptr_t data_end = cursor + data_length;
    for (const char* letter = cie->augmentation + 1; *letter != '\0'; ++letter) {
      switch (*letter) {
        case 'L':
          if (!take(&reader, &cursor, &cie->lsdaEncoding)) return false;
          break;
        case 'P':
          if (!take(&reader, &cursor, &cie->personalityEncoding)) return false;
          if (!takeEncodedAddress(&reader, &cursor, cie->personalityEncoding, &cie->personalityAddress)) {
            QCRSDKLogError("Error: Found an invalid start address\n");
            return false;
          }
          break;
        case 'R':
          if (!take(&reader, &cursor, &cie->pointerEncoding)) return false;
          break;
        case 'S':
          cie->signalFrame = true;
          break;
        default:
          QCRSDKLogError("Error: Unhandled augmentation string entry %c\n", *letter);
          return false;
      }
      // No letter's field may reach past the declared augmentation data.
      if (cursor > data_end) return false;
    }
    // The cursor jumps to the data's end, skipping any bytes the letters did not consume.
    cursor = data_end;
  } else if (cie->augmentation[0] != '\0') {
    QCRSDKLogError("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
    return false;
  }
  if (cursor > record_end) return false;
  // The CIE's initial instructions fill the rest of the record.
  cie->instructions = cursor;
  cie->instructionsLength = record_end - cursor;
  return true;
}

bool QCRDwarfParseFDERecord(QCRDwarfFDERecord* fde, QCRDwarfCIERecord* cie, std::uintptr_t address,
                            std::uintptr_t end) {
  // `cie` receives the CIE that this FDE points to; the caller needs it to run the CIE's
  // instructions.
  if (fde == nullptr || cie == nullptr || address < kQCRMinimumValidAddress) return false;
  *fde = QCRDwarfFDERecord();
  QCRUnwindBlockReader reader(end);
  std::uintptr_t cursor = address;
  if (!takeRecordLength(&reader, &cursor, &fde->length)) return false;
  if (fde->length == 0) {
    QCRSDKLogError("Error: FDE has zero length\n");
    return false;
  }
  if (!fitsBefore(cursor, fde->length, end)) {
    QCRSDKLogError("Error: FDE length invalid\n");
    return false;
  }
  const std::uintptr_t record_end = cursor + fde->length;
  reader.narrow(record_end);
  // The CIE pointer counts back from the address of this field, not from the record's start.
  const std::uintptr_t cie_pointer_field = cursor;
  std::uint32_t cie_pointer = 0;
  if (!take(&reader, &cursor, &cie_pointer)) return false;
  fde->ciePointer = cie_pointer;
  // A zero here would mark a CIE rather than an FDE.
  if (cie_pointer == 0) {
    QCRSDKLogError("Error: CIE offset invalid\n");
    return false;
  }
  // Example: the field at 0x2010 holding 0x18 names the CIE at 0x1FF8. The CIE is parsed with the
  // same outer bound as the FDE.
  if (!QCRDwarfParseCIERecord(cie, cie_pointer_field - cie_pointer, end)) {
    QCRSDKLogError("Error: Unable to parse CIE record\n");
    return false;
  }
  if (!QCRDwarfCIEIsValid(cie)) {
    QCRSDKLogError("Error: CIE invalid\n");
    return false;
  }
  // The FDE's fields are read with the encoding its CIE announced, so the CIE must be parsed
  // first.
  if (!takeEncodedAddress(&reader, &cursor, cie->pointerEncoding, &fde->startAddress)) {
    QCRSDKLogError("Error: Found an invalid start address\n");
    return false;
  }
  std::uintptr_t range = 0;
  // The range is a length, not an address, so only the format bits are kept: it is neither
  // field-relative nor indirect.
  if (!takeEncodedAddress(&reader, &cursor, cie->pointerEncoding & 0x0F, &range)) {
    QCRSDKLogError("Error: Found an invalid address range\n");
    return false;
  }
  fde->rangeSize = range;
  if (QCRDwarfCIEHasAugmentationData(cie)) {
    std::uint64_t augmentation_length = 0;
    if (!takeULEB128(&reader, &cursor, &augmentation_length)) return false;
    if (!fitsBefore(cursor, augmentation_length, record_end)) {
      QCRSDKLogError("Error: FDE augmentation data runs past the end of the record\n");
      return false;
    }
    // The augmentation data, such as an LSDA pointer, is skipped without being decoded.
    cursor += augmentation_length;
  }
  if (cursor > record_end) return false;
  // The FDE's instructions fill the rest of the record.
  fde->instructions = cursor;
  fde->instructionsLength = record_end - cursor;
  return true;
}

bool QCRDwarfParseCFIFromFDERecord(QCRDwarfCFIRecord* cfi, std::uintptr_t fde_address, std::uintptr_t end) {
  if (cfi == nullptr) return false;
  return QCRDwarfParseFDERecord(&cfi->fde, &cfi->cie, fde_address, end);
}

// `fde_offset` counts from the start of ".eh_frame".
bool QCRDwarfParseCFIFromFDERecordOffset(QCRDwarfCFIRecord* cfi, std::uintptr_t eh_frame, std::uintptr_t fde_offset,
                                         std::uintptr_t end) {
  // Checks that eh_frame + fde_offset neither wraps nor passes `end`, so the sum below is in
  // range.
  if (eh_frame < kQCRMinimumValidAddress || !fitsBefore(eh_frame, fde_offset, end)) return false;
  return QCRDwarfParseCFIFromFDERecord(cfi, eh_frame + fde_offset, end);
}

// Searches the ".eh_frame_hdr" table, sorted by start address, for the FDE whose function starts
// at or below `pc`.
bool QCRDwarfFindFDEWithHeader(std::uintptr_t header, std::uintptr_t pc, std::uintptr_t* fde_address) {
  if (header < kQCRMinimumValidAddress || fde_address == nullptr) return false;
  std::uintptr_t cursor = header;
  std::uint8_t version = 0, eh_frame_encoding = 0, count_encoding = 0, table_encoding = 0;
  // The header starts with four encoding bytes: version, ".eh_frame" pointer, entry count and
  // table.
  if (!QCRParseUint8AndAdvance(&cursor, &version) || !QCRParseUint8AndAdvance(&cursor, &eh_frame_encoding) ||
      !QCRParseUint8AndAdvance(&cursor, &count_encoding) || !QCRParseUint8AndAdvance(&cursor, &table_encoding)) {
    return false;
  }
  // The table is searchable only as pairs of 4-byte values relative to the header.
  if (version != 1 || table_encoding != 0x3B) {
    QCRSDKLogWarn("Unsupported eh_frame_hdr (version %u, table encoding 0x%x)\n", static_cast<unsigned>(version),
                  static_cast<unsigned>(table_encoding));
    return false;
  }
  std::uintptr_t eh_frame = 0;
  std::uintptr_t count = 0;
  // The ".eh_frame" pointer must decode for the cursor to reach the count; a count of zero leaves
  // nothing to search.
  if (!QCRParseAddressWithEncodingAndAdvance(&cursor, eh_frame_encoding, &eh_frame) ||
      !QCRParseAddressWithEncodingAndAdvance(&cursor, count_encoding, &count) || count == 0) {
    return false;
  }
  const std::uintptr_t table = cursor;
  // Entries of 8 bytes each, all of them above the table's start.
  if (count > (UINTPTR_MAX - table) / 8) return false;
  // Table values are offsets from the header, so the PC is turned into one as well.
  const std::int64_t target = static_cast<std::int64_t>(pc - header);
  // The last entry whose start is at or below the PC.
  std::size_t low = 0;
  std::size_t high = count;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    std::uintptr_t entry = table + middle * 8;
    std::int32_t start = 0;
    if (!QCRParseInt32AndAdvance(&entry, &start)) return false;
    if (start <= target) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // The search ends on `low`, whose second value is the FDE's offset from the header.
  std::uintptr_t entry = table + low * 8;
  std::int32_t start = 0;
  std::int32_t fde = 0;
  if (!QCRParseInt32AndAdvance(&entry, &start) || !QCRParseInt32AndAdvance(&entry, &fde)) return false;
  // Reached only when the target lies before the first entry, which `low` 0 never checked.
  if (start > target) return false;
  *fde_address = header + static_cast<std::intptr_t>(fde);
  return true;
}

// --- Registers -------------------------------------------------------------------------------

bool QCRDwarfUnwindGetRegisterValue(const ucontext_t* registers, std::uint64_t number, std::uintptr_t* value) {
  // Reads the register from the saved context through the DWARF-to-context mapping; an unmapped
  // number fails with a log.
  const int greg = gregForDwarf(number);
  if (registers == nullptr || value == nullptr || greg < 0) {
    QCRSDKLogError("Error: Unrecognized get register number %llu\n", static_cast<unsigned long long>(number));
    return false;
  }
  *value = static_cast<std::uintptr_t>(registers->uc_mcontext.gregs[greg]);
  return true;
}

// Writes into the saved context by DWARF register number; unmapped numbers fail and leave the
// context unchanged.
bool QCRDwarfUnwindSetRegisterValue(ucontext_t* registers, std::uint64_t number, std::uintptr_t value) {
  const int greg = gregForDwarf(number);
  if (registers == nullptr || greg < 0) {
    QCRSDKLogError("Unrecognized set register number %llu\n", static_cast<unsigned long long>(number));
    return false;
  }
  registers->uc_mcontext.gregs[greg] = static_cast<greg_t>(value);
  return true;
}

// --- Instructions ----------------------------------------------------------------------------

namespace {

// Records where the caller's register `reg` is found; `value` means an offset, a register number
// or an expression address, depending on `location`.
bool setRule(QCRDwarfState* state, std::uint64_t reg, std::uint8_t location, std::int64_t value, const char* invalid) {
  if (reg >= kQCRDwarfRegisterCount) {
    QCRSDKLogError("%s\n", invalid);
    return false;
  }
  state->registers[reg].location = location;
  state->registers[reg].value = value;
  return true;
}

// A register-plus-offset CFA replaces any CFA expression.
bool defineCFA(QCRDwarfState* state, std::uint64_t reg, std::int64_t offset) {
  if (reg >= kQCRDwarfRegisterCount) {
    QCRSDKLogError("Error: Found an invalid DW_CFA_def_cfa register number\n");
    return false;
  }
  state->cfaRegister = reg;
  state->cfaOffset = offset;
  state->cfaExpression = 0;
  return true;
}

// Puts back the rule the CIE's instructions left for `reg`. Without `initial`, as while running
// the CIE itself, the instruction fails.
bool restoreRule(QCRDwarfState* state, const QCRDwarfState* initial, std::uint64_t reg) {
  if (reg >= kQCRDwarfRegisterCount || initial == nullptr) {
    QCRSDKLogError("Error: Found an invalid DW_CFA_restore register number\n");
    return false;
  }
  state->registers[reg] = initial->registers[reg];
  return true;
}

// A factored offset, `value` × `factor`, when it fits in 64 bits; damaged tables can ask for
// one that does not, and their record is refused.
template <typename T>
bool factoredOffset(T value, std::int64_t factor, std::int64_t* offset) {
  // The builtin checks the exact product against 64 bits even though `value` may be unsigned and
  // `factor` signed. Example: ULEB 2 with factor -8 gives -16; 2^62 × -8 fails.
  if (!__builtin_mul_overflow(value, factor, offset)) return true;
  QCRSDKLogError("Error: A DWARF offset does not fit in 64 bits\n");
  return false;
}

// Moves the row's location by `delta` code units, when the new location fits in 64 bits.
bool advanceLocation(std::int64_t* location, std::uint64_t delta, std::uint64_t caf) {
  std::int64_t step = 0;
  // Both the product and the new location are checked; a failed add leaves the location changed
  // only through the builtin's wrapped result, but the call then fails.
  if (!__builtin_mul_overflow(delta, caf, &step) && !__builtin_add_overflow(*location, step, location)) return true;
  QCRSDKLogError("Error: A DWARF location advance does not fit in 64 bits\n");
  return false;
}

// One instruction at the cursor, read through `reader`, whose block is the instructions: its
// operands and the expression blocks it holds lie within them.
bool executeInstruction(QCRUnwindBlockReader* reader, std::uintptr_t* cursor, const QCRDwarfCFIRecord* cfi,
                        std::int64_t* location, QCRDwarfState* state, const QCRDwarfState* initial,
                        QCRDwarfState* remembered, std::size_t* remembered_count, std::uint8_t opcode) {
  // The CIE's alignment factors scale code advances and data offsets.
  const std::uint64_t caf = cfi->cie.codeAlignmentFactor;
  const std::int64_t daf = cfi->cie.dataAlignmentFactor;
  // Opcodes with a non-zero top two bits carry their operand, a register number or a code delta,
  // in the low six bits.
  const std::uint8_t high = opcode & 0xC0;
  const std::uint8_t operand = opcode & 0x3F;
  std::uint64_t reg = 0;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  std::int64_t offset = 0;
  std::uintptr_t block = 0;
  if (high == 0x40) {  // advance_loc
    return advanceLocation(location, operand, caf);
  }
  if (high == 0x80) {  // offset
    // Example: 0x86 followed by ULEB 2 with factor -8 says register 6 is saved at CFA - 16.
    if (!takeULEB128(reader, cursor, &u) || !factoredOffset(u, daf, &offset)) return false;
    return setRule(state, operand, kQCRDwarfRegisterAtCFAOffset, offset,
                   "Error: Found an invalid DW_CFA_offset register number");
  }
  if (high == 0xC0) return restoreRule(state, initial, operand);  // restore

  switch (opcode) {
    case 0x00:  // nop
      return true;
    case 0x01: {  // set_loc
      std::uintptr_t address = 0;
      if (!takeEncodedAddress(reader, cursor, cfi->cie.pointerEncoding, &address)) return false;
      *location = static_cast<std::int64_t>(address - cfi->fde.startAddress);
      return true;
    }
    case 0x02: {  // advance_loc1
      std::uint8_t delta = 0;
      if (!take(reader, cursor, &delta)) return false;
      return advanceLocation(location, delta, caf);
    }
    case 0x03: {  // advance_loc2
      std::uint16_t delta = 0;
      if (!take(reader, cursor, &delta)) return false;
      return advanceLocation(location, delta, caf);
    }
    case 0x04: {  // advance_loc4
      std::uint32_t delta = 0;
      if (!take(reader, cursor, &delta)) return false;
      return advanceLocation(location, delta, caf);
    }
    case 0x05:  // offset_extended
      if (!takeULEB128(reader, cursor, &reg) || !takeULEB128(reader, cursor, &u) ||
          !factoredOffset(u, daf, &offset)) {
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterAtCFAOffset, offset,
                     "Error: Found an invalid DW_CFA_offset_extended register number");
    case 0x06:  // restore_extended
      if (!takeULEB128(reader, cursor, &reg)) return false;
      return restoreRule(state, initial, reg);
    case 0x07:  // undefined
      if (!takeULEB128(reader, cursor, &reg)) return false;
      return setRule(state, reg, kQCRDwarfRegisterUndefined, 0, "Error: Found an invalid DW_CFA_undefined register number");
    case 0x08:  // same_value
      if (!takeULEB128(reader, cursor, &reg)) return false;
      return setRule(state, reg, kQCRDwarfRegisterUnused, 0, "Error: Found an invalid DW_CFA_same_value register number");
    case 0x09:  // register
      if (!takeULEB128(reader, cursor, &reg) || !takeULEB128(reader, cursor, &u)) return false;
      // The source register of DW_CFA_register must be one the context can read when the rule is
      // applied.
      if (u >= kQCRDwarfRegisterCount) {
        QCRSDKLogError("Error: Found an invalid DW_CFA_register value\n");
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterInRegister, static_cast<std::int64_t>(u),
                     "Error: Found an invalid DW_CFA_register number");
    case 0x0A:  // remember_state
      // Remembered rows nest to a fixed depth; deeper nesting fails rather than overwrite.
      if (*remembered_count >= kQCRDwarfRememberedStateDepth) {
        QCRSDKLogError("Error: DW_CFA_remember_state nested too deeply\n");
        return false;
      }
      // The whole row is saved, CFA and every register rule.
      remembered[(*remembered_count)++] = *state;
      return true;
    case 0x0B:  // restore_state
      if (*remembered_count == 0) {
        QCRSDKLogError("Error: DW_CFA_restore_state without a remembered state\n");
        return false;
      }
      *state = remembered[--(*remembered_count)];
      return true;
    case 0x0C:  // def_cfa
      if (!takeULEB128(reader, cursor, &reg) || !takeULEB128(reader, cursor, &u)) return false;
      // def_cfa's offset is not factored, unlike def_cfa_sf below.
      return defineCFA(state, reg, static_cast<std::int64_t>(u));
    case 0x12:  // def_cfa_sf
      if (!takeULEB128(reader, cursor, &reg) || !takeSLEB128(reader, cursor, &s) ||
          !factoredOffset(s, daf, &offset)) {
        return false;
      }
      return defineCFA(state, reg, offset);
    case 0x0D:  // def_cfa_register
      if (!takeULEB128(reader, cursor, &reg)) return false;
      if (reg >= kQCRDwarfRegisterCount) {
        QCRSDKLogError("Error: Found an invalid DW_CFA_def_cfa_register register number\n");
        return false;
      }
      // Only the register changes; the previous offset stays.
      state->cfaRegister = reg;
      state->cfaExpression = 0;
      return true;
    case 0x0E:  // def_cfa_offset
      if (!takeULEB128(reader, cursor, &u)) return false;
      // Only the offset changes; the CFA register stays.
      state->cfaOffset = static_cast<std::int64_t>(u);
      return true;
    case 0x13:  // def_cfa_offset_sf
      if (!takeSLEB128(reader, cursor, &s) || !factoredOffset(s, daf, &offset)) return false;
      state->cfaOffset = offset;
      return true;
    case 0x0F:  // def_cfa_expression
      // The CFA becomes the value of the expression at `block`, which GetCFA evaluates with
      // nothing but its initial 0 on the stack.
      if (!takeExpressionBlock(reader, cursor, &block)) return false;
      state->cfaExpression = block;
      return true;
    case 0x10:  // expression
      if (!takeULEB128(reader, cursor, &reg) || !takeExpressionBlock(reader, cursor, &block)) return false;
      return setRule(state, reg, kQCRDwarfRegisterAtExpression, static_cast<std::int64_t>(block),
                     "Error: Found an invalid DW_CFA_expression register number");
    case 0x11:  // offset_extended_sf
      if (!takeULEB128(reader, cursor, &reg) || !takeSLEB128(reader, cursor, &s) ||
          !factoredOffset(s, daf, &offset)) {
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterAtCFAOffset, offset,
                     "Error: Found an invalid DW_CFA_offset_extended_sf register number");
    case 0x14:  // val_offset
      if (!takeULEB128(reader, cursor, &reg) || !takeULEB128(reader, cursor, &u) ||
          !factoredOffset(u, daf, &offset)) {
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterCFAPlusOffset, offset,
                     "Error: Found an invalid DW_CFA_val_offset register number");
    case 0x15:  // val_offset_sf
      if (!takeULEB128(reader, cursor, &reg) || !takeSLEB128(reader, cursor, &s) ||
          !factoredOffset(s, daf, &offset)) {
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterCFAPlusOffset, offset,
                     "Error: Found an invalid DW_CFA_val_offset register number");
    case 0x16:  // val_expression
      if (!takeULEB128(reader, cursor, &reg) || !takeExpressionBlock(reader, cursor, &block)) return false;
      return setRule(state, reg, kQCRDwarfRegisterIsExpression, static_cast<std::int64_t>(block),
                     "Error: Found an invalid DW_CFA_val_expression register number");
    case 0x2E:  // GNU_args_size: the callee's argument area, which no rule depends on
      return takeULEB128(reader, cursor, &u);
    case 0x2F:  // GNU_negative_offset_extended
      // The factored offset is negated, with the negation checked too, so the register is saved
      // below the CFA for positive operands.
      if (!takeULEB128(reader, cursor, &reg) || !takeULEB128(reader, cursor, &u) ||
          !factoredOffset(u, daf, &offset) || __builtin_sub_overflow(0, offset, &offset)) {
        return false;
      }
      return setRule(state, reg, kQCRDwarfRegisterAtCFAOffset, offset,
                     "Error: Found an invalid DW_CFA_offset register number");
    // An opcode the parser knows of but does not run; the whole instruction stream fails.
    case 0x2D:
      QCRSDKLogError("Error: Unimplemented DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
      return false;
    default:
      QCRSDKLogError("Error: Unrecognized DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
      return false;
  }
}

}  // namespace

// Runs the instructions at `instructions` into `state`, stopping once a location advance passes
// `pc_offset`; `initial` is the row that restore instructions return to.
bool QCRDwarfInstructionsEnumerate(std::uintptr_t instructions, std::uint64_t length, const QCRDwarfCFIRecord* cfi,
                                   std::int64_t pc_offset, QCRDwarfState* state, const QCRDwarfState* initial) {
  if (cfi == nullptr || state == nullptr) {
    QCRSDKLogError("Error: inputs invalid\n");
    return false;
  }
  // Nothing to run: success with `state` unchanged.
  if (length == 0 || instructions < kQCRMinimumValidAddress) return true;
  // Remembered rows are local, so remember and restore pair up only within one block of
  // instructions.
  QCRDwarfState remembered[kQCRDwarfRememberedStateDepth];
  std::size_t remembered_count = 0;
  // Ensures `end` below does not wrap.
  if (!fitsBefore(instructions, length, UINTPTR_MAX)) {
    QCRSDKLogError("Error: DWARF instructions run past the end of memory\n");
    return false;
  }
  std::uintptr_t cursor = instructions;
  const std::uintptr_t end = instructions + length;
  // The reader bounds every operand and expression block to these instructions.
  QCRUnwindBlockReader reader(end);
  // Code offset, from the FDE start, of the row being built; rows at offsets past the PC never
  // apply. Example: pc_offset 3 and advance_loc 4 with factor 1 move it to 4, so the loop stops
  // and later rules are ignored.
  std::int64_t location = 0;
  // Every instruction moves the cursor forward by at least its opcode and must end within the
  // block, so the loop ends after at most `length` instructions.
  while (cursor < end && location <= pc_offset) {
    std::uint8_t opcode = 0;
    if (!take(&reader, &cursor, &opcode)) return false;
    if (!executeInstruction(&reader, &cursor, cfi, &location, state, initial, remembered, &remembered_count, opcode)) {
      QCRSDKLogError("Error: Failed to execute dwarf instruction 0x%x\n", static_cast<unsigned>(opcode));
      return false;
    }
    // The reader already keeps reads within `end`; this also catches a cursor moved past it by a
    // skipped expression block.
    if (cursor > end) {
      QCRSDKLogError("Error: DWARF instruction 0x%x runs past the end of its block\n", static_cast<unsigned>(opcode));
      return false;
    }
  }
  return true;
}

// The CFA is the caller's stack pointer: either an expression's result or a register's value plus
// an offset.
bool QCRDwarfGetCFA(const QCRDwarfState* state, const ucontext_t* registers, std::uintptr_t* cfa) {
  if (state == nullptr || registers == nullptr || cfa == nullptr) return false;
  if (state->cfaExpression != 0) {
    std::uint64_t value = 0;
    if (!QCRDwarfEvalulateExpression(state->cfaExpression, registers, 0, &value)) return false;
    *cfa = static_cast<std::uintptr_t>(value);
    return true;
  }
  std::uintptr_t base = 0;
  if (!QCRDwarfUnwindGetRegisterValue(registers, state->cfaRegister, &base)) return false;
  *cfa = base + static_cast<std::uintptr_t>(state->cfaOffset);
  return true;
}

// Computes the caller's registers from `registers` into `output`, which may be the same context as
// `registers`.
bool QCRDwarfUnwindAssignRegisters(const QCRDwarfState* state, const ucontext_t* registers, std::uintptr_t cfa,
                                   ucontext_t* output) {
  if (state == nullptr || registers == nullptr || output == nullptr) return false;
  // Rules are applied to a copy while every source value is read from the unchanged `registers`,
  // so the rules do not see each other's results and `output` can alias the input.
  ucontext_t copy = *registers;
  bool outermost = false;
  for (std::uint64_t reg = 0; reg < kQCRDwarfRegisterCount; ++reg) {
    const QCRDwarfRegisterRule& rule = state->registers[reg];
    std::uintptr_t value = 0;
    switch (rule.location) {
      // No rule: the register keeps the callee's value.
      case kQCRDwarfRegisterUnused:
        continue;
      case kQCRDwarfRegisterUndefined:
        // An undefined return address marks the outermost frame; other undefined registers keep
        // their value.
        if (reg == kQCRDwarfReturnAddressRegister) outermost = true;
        continue;
      case kQCRDwarfRegisterAtCFAOffset:
        // The register was saved in memory at CFA + offset, the offset often negative.
        if (!checkedRead(cfa + static_cast<std::uintptr_t>(rule.value), &value, sizeof value)) {
          QCRSDKLogError("Error: Unable to read CFA value\n");
          return false;
        }
        break;
      // The register's value is the address CFA + offset itself, not memory there.
      case kQCRDwarfRegisterCFAPlusOffset:
        value = cfa + static_cast<std::uintptr_t>(rule.value);
        break;
      case kQCRDwarfRegisterInRegister:
        if (!QCRDwarfUnwindGetRegisterValue(registers, static_cast<std::uint64_t>(rule.value), &value)) return false;
        break;
      case kQCRDwarfRegisterAtExpression: {
        std::uint64_t address = 0;
        // The expression, started with the CFA on its stack, yields the address where the value is
        // saved.
        if (!QCRDwarfEvalulateExpression(static_cast<std::uintptr_t>(rule.value), registers, cfa, &address)) return false;
        if (!checkedRead(address, &value, sizeof value)) {
          QCRSDKLogError("Error: Unable to read CFA value\n");
          return false;
        }
        break;
      }
      case kQCRDwarfRegisterIsExpression: {
        std::uint64_t result = 0;
        if (!QCRDwarfEvalulateExpression(static_cast<std::uintptr_t>(rule.value), registers, cfa, &result)) return false;
        value = static_cast<std::uintptr_t>(result);
        break;
      }
      default:
        return false;
    }
    if (!QCRDwarfUnwindSetRegisterValue(&copy, reg, value)) return false;
  }
  // The caller's stack pointer is the CFA, overriding any rule for register 7.
  QCRDwarfUnwindSetRegisterValue(&copy, 7, cfa);
  // At the outermost frame the stack and PC checks below are skipped.
  if (outermost) {
    // The return address is undefined: this is the outermost frame.
    QCRDwarfUnwindSetRegisterValue(&copy, kQCRDwarfReturnAddressRegister, 0);
    *output = copy;
    return true;
  }
  // A caller whose stack pointer or PC equals the callee's would repeat the same frame on every
  // step, so the unwind fails instead.
  if (copy.uc_mcontext.gregs[REG_RSP] == registers->uc_mcontext.gregs[REG_RSP]) {
    QCRSDKLogError("Error: Stack pointer hasn't changed\n");
    return false;
  }
  if (copy.uc_mcontext.gregs[REG_RIP] == registers->uc_mcontext.gregs[REG_RIP]) {
    QCRSDKLogError("Error: PC hasn't changed\n");
    return false;
  }
  *output = copy;
  return true;
}

// Fills `state` with the rules that hold at `pc`: the CIE's instructions first, then the FDE's up
// to the PC.
bool QCRDwarfUnwindComputeState(const QCRDwarfCFIRecord* cfi, std::uintptr_t pc, QCRDwarfState* state) {
  if (cfi == nullptr || state == nullptr) return false;
  *state = QCRDwarfState{};
  // INT64_MAX runs every CIE instruction; with no initial row, a restore there fails.
  if (!QCRDwarfInstructionsEnumerate(cfi->cie.instructions, cfi->cie.instructionsLength, cfi, INT64_MAX, state,
                                     nullptr)) {
    QCRSDKLogError("Error: Unable to run CIE instructions\n");
    return false;
  }
  // The row after the CIE is what restore instructions in the FDE go back to.
  const QCRDwarfState initial = *state;
  // Example: FDE start 0x4000 and PC 0x4010 give 16; a PC below the start wraps to a negative
  // value and is refused.
  const std::int64_t pc_offset = static_cast<std::int64_t>(pc - cfi->fde.startAddress);
  if (pc_offset < 0) {
    QCRSDKLogError("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  if (!QCRDwarfInstructionsEnumerate(cfi->fde.instructions, cfi->fde.instructionsLength, cfi, pc_offset, state,
                                     &initial)) {
    QCRSDKLogError("Error: Unable to run FDE instructions\n");
    return false;
  }
  return true;
}

// The CFA is taken from the registers before any of them is replaced.
bool QCRDwarfUnwindApplyState(const QCRDwarfState* state, ucontext_t* registers) {
  if (state == nullptr || registers == nullptr) return false;
  std::uintptr_t cfa = 0;
  if (!QCRDwarfGetCFA(state, registers, &cfa)) {
    QCRSDKLogError("Error: failed to get CFA\n");
    return false;
  }
  // Passes `registers` as both input and output, which AssignRegisters allows through its copy.
  return QCRDwarfUnwindAssignRegisters(state, registers, cfa, registers);
}

// Unwinds one frame in place, using the PC saved in `registers`.
bool QCRDwarfUnwindComputeRegisters(const QCRDwarfCFIRecord* cfi, ucontext_t* registers) {
  if (cfi == nullptr || registers == nullptr) return false;
  QCRDwarfState state;
  const std::uintptr_t pc = static_cast<std::uintptr_t>(registers->uc_mcontext.gregs[REG_RIP]);
  return QCRDwarfUnwindComputeState(cfi, pc, &state) && QCRDwarfUnwindApplyState(&state, registers);
}

// --- Expressions -----------------------------------------------------------------------------

void QCRDwarfExpressionStackInit(QCRDwarfExpressionStack* stack) {
  // Empties the stack; the buffer's contents are left as they are.
  if (stack != nullptr) stack->count = 0;
}

// A count past the capacity is the mark left by an overflow or underflow.
bool QCRDwarfExpressionStackIsValid(const QCRDwarfExpressionStack* stack) {
  return stack != nullptr && stack->count <= kQCRDwarfExpressionStackSize;
}

void QCRDwarfExpressionStackPush(QCRDwarfExpressionStack* stack, std::uint64_t value) {
  if (!QCRDwarfExpressionStackIsValid(stack)) return;
  // A push onto a full stack marks it invalid instead of writing out of bounds; once marked,
  // pushes, pops and peeks do nothing and return 0.
  if (stack->count == kQCRDwarfExpressionStackSize) {
    stack->count = kQCRDwarfExpressionStackSize + 1;
    return;
  }
  stack->buffer[stack->count++] = value;
}

std::uint64_t QCRDwarfExpressionStackPeek(const QCRDwarfExpressionStack* stack) {
  // An empty or invalid stack peeks as 0.
  if (!QCRDwarfExpressionStackIsValid(stack) || stack->count == 0) return 0;
  return stack->buffer[stack->count - 1];
}

std::uint64_t QCRDwarfExpressionStackPop(QCRDwarfExpressionStack* stack) {
  if (!QCRDwarfExpressionStackIsValid(stack)) return 0;
  if (stack->count == 0) {
    // Popping an empty stack marks it invalid; the returned 0 must not be taken as a value.
    stack->count = kQCRDwarfExpressionStackSize + 1;
    return 0;
  }
  return stack->buffer[--stack->count];
}

bool QCRDwarfExpressionMachineInit(QCRDwarfExpressionMachine* machine, std::uintptr_t expression,
                                   const ucontext_t* registers, std::uint64_t initial_value) {
  if (machine == nullptr || registers == nullptr || expression < kQCRMinimumValidAddress) return false;
  QCRDwarfExpressionStackInit(&machine->stack);
  // The initial value (0 for a CFA expression, the CFA for a register rule) sits under whatever
  // the expression pushes.
  QCRDwarfExpressionStackPush(&machine->stack, initial_value);
  machine->cursor = expression;
  // `end` stays 0 until PrepareForExecution reads the expression's length.
  machine->end = 0;
  machine->registers = registers;
  return true;
}

bool QCRDwarfExpressionMachinePrepareForExecution(QCRDwarfExpressionMachine* machine) {
  if (machine == nullptr) return false;
  std::uint64_t length = 0;
  // The expression starts with its ULEB128 byte length.
  if (!QCRParseULEB128AndAdvance(&machine->cursor, &length)) return false;
  if (length == 0) {
    QCRSDKLogError("Error: DWARF expression length is zero\n");
    return false;
  }
  if (!fitsBefore(machine->cursor, length, UINTPTR_MAX)) {
    QCRSDKLogError("Error: DWARF expression runs past the end of memory\n");
    return false;
  }
  // Cannot wrap: checked just above.
  machine->end = machine->cursor + length;
  return true;
}

bool QCRDwarfExpressionMachineIsFinished(const QCRDwarfExpressionMachine* machine) {
  // A missing machine counts as finished, so the evaluation loop stops; GetResult then fails on
  // it.
  return machine == nullptr || machine->cursor >= machine->end;
}

bool QCRDwarfExpressionMachineGetResult(const QCRDwarfExpressionMachine* machine, std::uint64_t* result) {
  if (machine == nullptr || result == nullptr) return false;
  // An operand that ran past the end leaves the cursor beyond `end`, which fails here.
  if (machine->cursor != machine->end) {
    QCRSDKLogError("Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  if (!QCRDwarfExpressionStackIsValid(&machine->stack) || machine->stack.count == 0) return false;
  *result = QCRDwarfExpressionStackPeek(&machine->stack);
  return true;
}

bool QCRDwarfExpressionMachineExecuteNextOpcode(QCRDwarfExpressionMachine* machine) {
  if (machine == nullptr) return false;
  QCRDwarfExpressionStack* stack = &machine->stack;
  std::uint8_t opcode = 0;
  // Opcodes and their operands are single checked reads, not bounded by `end`; overrunning it
  // shows only when the result is taken.
  if (!QCRParseUint8AndAdvance(&machine->cursor, &opcode)) return false;
  // lit0-lit31 push their own number, 0 to 31.
  if (opcode >= 0x30 && opcode <= 0x4F) {  // lit0-lit31
    QCRDwarfExpressionStackPush(stack, opcode - 0x30u);
  } else if (opcode >= 0x70 && opcode <= 0x80) {  // breg0-breg16
    std::int64_t offset = 0;
    std::uintptr_t value = 0;
    if (!QCRParseLEB128AndAdvance(&machine->cursor, &offset)) return false;
    // breg0-breg16 push the register's value plus a signed offset, wrapping unsigned.
    if (!QCRDwarfUnwindGetRegisterValue(machine->registers, opcode - 0x70u, &value)) return false;
    QCRDwarfExpressionStackPush(stack, value + static_cast<std::uint64_t>(offset));
  } else if (opcode >= 0x81 && opcode <= 0x8F) {
    QCRSDKLogError("Error: DW_OP_breg invalid register number\n");
    return false;
  } else {
    switch (opcode) {
      case 0x06: {  // deref
        const std::uint64_t address = QCRDwarfExpressionStackPop(stack);
        std::uint64_t value = 0;
        // If the pop underflowed, nothing is read; the validity check below then fails the opcode.
        if (!QCRDwarfExpressionStackIsValid(stack)) break;
        if (!checkedRead(address, &value, sizeof value)) {
          QCRSDKLogError("Error: DW_OP_deref failed to read memory\n");
          return false;
        }
        QCRDwarfExpressionStackPush(stack, value);
        break;
      }
      case 0x12:  // dup
        if (stack->count == 0) {
          // Popping the empty stack marks it invalid so that dup on nothing fails.
          QCRDwarfExpressionStackPop(stack);
          break;
        }
        QCRDwarfExpressionStackPush(stack, QCRDwarfExpressionStackPeek(stack));
        break;
      case 0x16: {  // swap
        const std::uint64_t a = QCRDwarfExpressionStackPop(stack);
        const std::uint64_t b = QCRDwarfExpressionStackPop(stack);
        QCRDwarfExpressionStackPush(stack, a);
        QCRDwarfExpressionStackPush(stack, b);
        break;
      }
      case 0x1A: {  // and
        QCRSDKLogDebug("DW_OP_plus_and\n");
        const std::uint64_t a = QCRDwarfExpressionStackPop(stack);
        const std::uint64_t b = QCRDwarfExpressionStackPop(stack);
        QCRDwarfExpressionStackPush(stack, a & b);
        break;
      }
      case 0x22: {  // plus
        const std::uint64_t a = QCRDwarfExpressionStackPop(stack);
        const std::uint64_t b = QCRDwarfExpressionStackPop(stack);
        QCRDwarfExpressionStackPush(stack, a + b);
        break;
      }
      case 0x23: {  // plus_uconst
        std::uint64_t operand = 0;
        if (!QCRParseULEB128AndAdvance(&machine->cursor, &operand)) return false;
        QCRDwarfExpressionStackPush(stack, QCRDwarfExpressionStackPop(stack) + operand);
        break;
      }
      case 0x2E: {  // ne
        const std::uint64_t a = QCRDwarfExpressionStackPop(stack);
        const std::uint64_t b = QCRDwarfExpressionStackPop(stack);
        QCRDwarfExpressionStackPush(stack, a != b ? 1 : 0);
        break;
      }
      case 0x94: {  // deref_size
        std::uint8_t size = 0;
        if (!QCRParseUint8AndAdvance(&machine->cursor, &size)) return false;
        if (size != 1 && size != 2 && size != 4 && size != 8) {
          QCRSDKLogError("Error: unrecognized DW_OP_deref_size argument %x\n", static_cast<unsigned>(size));
          return false;
        }
        const std::uint64_t address = QCRDwarfExpressionStackPop(stack);
        if (!QCRDwarfExpressionStackIsValid(stack)) break;
        std::uint64_t value = 0;
        // The value starts at zero and only `size` bytes are written into it, so on this
        // little-endian target the smaller value is zero-extended.
        if (!checkedRead(address, &value, size)) {
          QCRSDKLogError("Error: DW_OP_deref failed to read memory\n");
          return false;
        }
        QCRDwarfExpressionStackPush(stack, value);
        break;
      }
      default:
        QCRSDKLogError("Error: Unrecognized DWARF expression opcode 0x%x\n", static_cast<unsigned>(opcode));
        return false;
    }
  }
  // Any opcode that overflowed or underflowed the stack fails here.
  if (!QCRDwarfExpressionStackIsValid(stack)) {
    QCRSDKLogError("Error: DWARF machine stack invalid\n");
    return false;
  }
  return true;
}

// Runs the expression at `expression` (a length-prefixed block) to its end; `result` is the top of
// the stack.
bool QCRDwarfEvalulateExpression(std::uintptr_t expression, const ucontext_t* registers, std::uint64_t initial_value,
                                 std::uint64_t* result) {
  QCRDwarfExpressionMachine machine;
  if (!QCRDwarfExpressionMachineInit(&machine, expression, registers, initial_value)) return false;
  if (!QCRDwarfExpressionMachinePrepareForExecution(&machine)) return false;
  // Each opcode reads at least one byte, so the cursor reaches `end` or a read fails.
  while (!QCRDwarfExpressionMachineIsFinished(&machine)) {
    if (!QCRDwarfExpressionMachineExecuteNextOpcode(&machine)) return false;
  }
  return QCRDwarfExpressionMachineGetResult(&machine, result);
}

}  // namespace kv::quenda
