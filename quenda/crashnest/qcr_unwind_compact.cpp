/*
 * Unwinds one x86-64 frame with an image's compact unwind table, reading the table straight from
 * process memory through the checked read and without allocating. QCRCompactUnwindInit validates
 * the header and stores the table's addresses and the image's end. QCRCompactUnwindLookup then
 * runs the first-level search, which leaves the matched index entry in the context's firstLevel,
 * followed by the second-level page search that needs it; only compressed pages are handled.
 * QCRCompactUnwindComputeRegisters dispatches on the mode bits of the found encoding. Those modes
 * are following the frame-pointer chain, restoring a frameless function's frame from its stack
 * size and saved-register permutation, or handing an FDE offset to the DWARF unwinder.
 */
#include "quenda/crashnest/qcr_unwind_compact.h"

#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_unwind_dwarf.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// The page kind is the first 32-bit word of each second-level page.
constexpr std::uint32_t kSecondLevelRegular = 2;
constexpr std::uint32_t kSecondLevelCompressed = 3;
// Register number of RBP in the 1 to 6 numbering the permutation decodes to.
constexpr std::uint32_t kRegisterRBP = 6;

// Every read goes through the checked read, so a bad address yields false instead of a fault.
bool readUint32(std::uintptr_t address, std::uint32_t* value) {
  return QCRReadMemory(reinterpret_cast<const void*>(address), value, sizeof *value);
}

bool readUint16(std::uintptr_t address, std::uint16_t* value) {
  return QCRReadMemory(reinterpret_cast<const void*>(address), value, sizeof *value);
}

}  // namespace

// Only unwind_info and load_address are checked against the minimum address; eh_frame and
// image_end are stored as given.
bool QCRCompactUnwindInit(QCRCompactUnwindContext* context, std::uintptr_t unwind_info, std::uintptr_t eh_frame,
                          std::uintptr_t load_address, std::uintptr_t image_end) {
  if (context == nullptr) {
    QCRSDKLogError("Error: invalid context passed to compact unwind init");
    return false;
  }
  if (unwind_info < kQCRMinimumValidAddress) {
    QCRSDKLogError("Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (load_address < kQCRMinimumValidAddress) {
    QCRSDKLogError("Error: invalid load address passed to compact unwind init");
    return false;
  }
  *context = QCRCompactUnwindContext();
  if (!QCRReadMemory(reinterpret_cast<const void*>(unwind_info), &context->unwindHeader, sizeof context->unwindHeader)) {
    QCRSDKLogError("Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  // Only version 1 tables are accepted.
  if (context->unwindHeader.version != 1) {
    QCRSDKLogError("Error: bad unwind_info structure version (%d != %d)\n",
                   static_cast<int>(context->unwindHeader.version), 1);
    return false;
  }
  context->unwindInfo = unwind_info;
  context->ehFrame = eh_frame;
  context->loadAddress = load_address;
  context->imageEnd = image_end;
  return true;
}

// Entry i covers function offsets from its own offset up to the next entry's offset. The last
// entry serves only as the end of the one before it, so a PC past it, or a table with fewer than
// two entries, is not found. Example: offsets 0x0, 0x1000, 0x3000 and target 0x1800 match the
// second entry, with 0x3000 as its end.
bool QCRCompactUnwindLookupFirstLevel(QCRCompactUnwindContext* context, std::uintptr_t pc) {
  if (context == nullptr || pc < context->loadAddress) return false;
  const std::uint64_t target = pc - context->loadAddress;
  const std::uint32_t count = context->unwindHeader.indexCount;
  constexpr std::uint64_t kEntrySize = 3 * sizeof(std::uint32_t);
  const std::uintptr_t index = context->unwindInfo + context->unwindHeader.indexSectionOffset;
  // The index lies within the image: one that would run past the image's end is damaged, and
  // nothing of it is read.
  if (count >= 2 && (index < context->unwindInfo || index > context->imageEnd ||
                     count * kEntrySize > context->imageEnd - index)) {
    QCRSDKLogError("Error: the first-level index (%u entries at offset %u) runs past the end of its image\n", count,
                   context->unwindHeader.indexSectionOffset);
    return false;
  }
  if (count >= 2) {
    QCRUnwindBlockReader reader(index + count * kEntrySize);
    std::uint32_t entry[3];
    if (!reader.read(index, entry, sizeof entry)) return false;
    // Entries are read in pairs, sliding the window by one so that each entry is read once.
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
      std::uint32_t next[3];
      if (!reader.read(index + (i + 1) * kEntrySize, next, sizeof next)) return false;
      if (entry[0] <= target && target < next[0]) {
        context->firstLevel.functionOffset = entry[0];
        context->firstLevel.secondLevelPagesSectionOffset = entry[1];
        context->firstLevel.lsdaIndexArraySectionOffset = entry[2];
        context->firstLevel.nextFirstLevelFunctionOffset = next[0];
        return true;
      }
      entry[0] = next[0];
      entry[1] = next[1];
      entry[2] = next[2];
    }
  }
  QCRSDKLogError("Unable to find pc in first level\n");
  return false;
}

bool QCRCompactUnwindLookupSecondLevelRegular(QCRCompactUnwindContext*, std::uintptr_t, std::uintptr_t,
                                              QCRCompactUnwindResult*) {
  QCRSDKLogError("Encountered a regular second-level page\n");
  return false;
}

bool QCRCompactUnwindLookupSecondLevelCompressed(QCRCompactUnwindContext* context, std::uintptr_t pc,
                                                 std::uintptr_t page, QCRCompactUnwindResult* result) {
  std::uint16_t entry_page_offset = 0, entry_count = 0, encodings_page_offset = 0, encodings_count = 0;
  // The page header holds the entry array's offset and count and the page's encodings array offset
  // and count as 16-bit values at bytes 4 to 11.
  if (!readUint16(page + 4, &entry_page_offset) || !readUint16(page + 6, &entry_count) ||
      !readUint16(page + 8, &encodings_page_offset) || !readUint16(page + 10, &encodings_count)) {
    return false;
  }
  const std::uintptr_t first_level_start = context->loadAddress + context->firstLevel.functionOffset;
  std::uintptr_t offset = 0;
  if (pc < first_level_start) {
    QCRSDKLogError("Error: PC is invalid\n");
  } else {
    offset = pc - first_level_start;
  }
  // Each 32-bit entry holds a function offset relative to the first-level entry's function in its
  // low 24 bits and an encoding index in its high 8 bits.
  const std::uintptr_t entries = page + entry_page_offset;
  // The last entry whose function offset is at or below the offset.
  std::size_t low = 0;
  std::size_t high = entry_count;
  bool found = false;
  std::size_t match = 0;
  // Binary search for the last entry whose offset is at or below the PC's offset: with entry
  // offsets 0x00, 0x40, 0x90, an offset of 0x50 matches index 1.
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    std::uint32_t entry = 0;
    if (!readUint32(entries + middle * 4, &entry)) return false;
    if ((entry & 0x00FFFFFF) <= offset) {
      found = true;
      match = middle;
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (!found) {
    QCRSDKLogError("Unable to find PC in second level\n");
    return false;
  }
  std::uint32_t entry = 0;
  if (!readUint32(entries + match * 4, &entry)) return false;
  const std::uintptr_t start = first_level_start + (entry & 0x00FFFFFF);
  // A function ends where the next entry starts, or, for the last entry of the page, where the
  // next first-level entry starts.
  std::uintptr_t end = context->loadAddress + context->firstLevel.nextFirstLevelFunctionOffset;
  if (match + 1 < entry_count) {
    std::uint32_t next = 0;
    if (!readUint32(entries + (match + 1) * 4, &next)) return false;
    end = first_level_start + (next & 0x00FFFFFF);
  }
  // The computed range is checked again so that a PC past the page's last function is not given
  // that function's encoding.
  if (pc < start || pc >= end) {
    QCRSDKLogError("PC does not match computed function range\n");
    return false;
  }
  const std::uint32_t encoding_index = entry >> 24;
  std::uint32_t encoding = 0;
  const std::uint32_t common_count = context->unwindHeader.commonEncodingsArrayCount;
  // Indexes below the common count select from the table-wide common encodings; higher ones select
  // from the page's own array, counted from the common count: with 10 common encodings, index 12
  // reads page slot 2.
  const std::uintptr_t encoding_address =
      encoding_index < common_count
          ? context->unwindInfo + context->unwindHeader.commonEncodingsArraySectionOffset + encoding_index * 4
          : page + encodings_page_offset + (encoding_index - common_count) * 4;
  if (!readUint32(encoding_address, &encoding)) return false;
  // An encoding of 0 marks a function without unwind information.
  if (encoding == 0) {
    QCRSDKLogError("Entry has has no unwind info\n");
    return false;
  }
  result->encoding = encoding;
  result->functionStart = start;
  result->functionEnd = end;
  // The LSDA and the personality are not looked up and stay 0.
  result->lsda = 0;
  result->personality = 0;
  return true;
}

bool QCRCompactUnwindLookupSecondLevel(QCRCompactUnwindContext* context, std::uintptr_t pc,
                                       QCRCompactUnwindResult* result) {
  // The page offset from the matched first-level entry is relative to the start of the unwind
  // table.
  const std::uintptr_t page = context->unwindInfo + context->firstLevel.secondLevelPagesSectionOffset;
  std::uint32_t kind = 0;
  if (!readUint32(page, &kind)) return false;
  if (kind == kSecondLevelCompressed) return QCRCompactUnwindLookupSecondLevelCompressed(context, pc, page, result);
  if (kind == kSecondLevelRegular) return QCRCompactUnwindLookupSecondLevelRegular(context, pc, page, result);
  QCRSDKLogError("Unrecognized header kind - unable to continue\n");
  return false;
}

bool QCRCompactUnwindLookup(QCRCompactUnwindContext* context, std::uintptr_t pc, QCRCompactUnwindResult* result) {
  if (context == nullptr || result == nullptr) return false;
  *result = QCRCompactUnwindResult();
  if (!QCRCompactUnwindLookupFirstLevel(context, pc)) return false;
  return QCRCompactUnwindLookupSecondLevel(context, pc, result);
}

bool QCRCompactUnwindBPFrame(QCRUnwindContext* context) {
  const std::uintptr_t frame_pointer = QCRThreadContextGetFramePointer(&context->registers);
  std::uintptr_t words[2];
  if (!QCRReadMemory(reinterpret_cast<const void*>(frame_pointer), words, sizeof words)) {
    QCRSDKLogError("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(frame_pointer));
    return false;
  }
  // The two words at FP are the caller's saved FP and the return address; the new SP is set from
  // the old FP, read before it is overwritten.
  QCRThreadContextSetPC(&context->registers, words[1]);
  QCRThreadContextSetFramePointer(&context->registers, words[0]);
  QCRThreadContextSetStackPointer(&context->registers, QCRUnwindStackPointerFromFramePointer(frame_pointer));
  return true;
}

bool QCRCompactUnwindComputeStackSize(std::uint32_t encoding, std::uintptr_t function_start, std::uint32_t* stack_size) {
  // In immediate mode the size field counts 8-byte words, so a field of 4 means 32 bytes.
  // Otherwise the field is a byte offset into the function where a 32-bit immediate is read, and
  // bits 13 to 15 times 8 are added to that immediate.
  const std::uint32_t size_field = (encoding >> 16) & 0xFF;
  if ((encoding & kQCRCompactUnwindModeMask) == kQCRCompactUnwindModeStackImmediate) {
    *stack_size = size_field * 8;
    return true;
  }
  std::uint32_t immediate = 0;
  if (!readUint32(function_start + size_field, &immediate)) {
    QCRSDKLogError("Error: unable to read subl value\n");
    return false;
  }
  *stack_size = immediate + ((encoding >> 13) & 0x7) * 8;
  return true;
}

bool QCRCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count, std::uint32_t registers[6]) {
  // The factorial encoding: each index is a digit of its own base, most significant first; with
  // six registers the last index is always 0.
  static constexpr std::uint32_t kDivisors[7][5] = {
      {}, {1}, {5, 1}, {20, 4, 1}, {60, 12, 3, 1}, {120, 24, 6, 2, 1}, {120, 24, 6, 2, 1}};
  if (count > 6) return false;
  std::uint32_t unrenumbered[6] = {};
  std::uint32_t p = permutation;
  // At most five digits are read; with six registers the sixth digit stays 0.
  for (std::uint32_t i = 0; i < count && i < 5; ++i) {
    unrenumbered[i] = p / kDivisors[count][i];
    p -= unrenumbered[i] * kDivisors[count][i];
  }
  bool used[7] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t rank = 0;
    bool placed = false;
    // Each digit is a rank among the register numbers 1 to 6 not yet used. For example, digits 1
    // then 2 pick number 2, then the third of 1, 3, 4, 5, 6, which is 4.
    for (std::uint32_t number = 1; number <= 6 && !placed; ++number) {
      if (used[number]) continue;
      if (rank == unrenumbered[i]) {
        registers[i] = number;
        used[number] = true;
        placed = true;
      }
      ++rank;
    }
    // A digit larger than the number of remaining registers makes the permutation invalid.
    if (!placed) return false;
  }
  return true;
}

bool QCRCompactUnwindFrameless(QCRUnwindContext* context, const QCRCompactUnwindResult* result) {
  const std::uint32_t encoding = result->encoding;
  QCRSDKLogWarn("Frameless unwind encountered with encoding %x\n", encoding);
  std::uint32_t stack_size = 0;
  if (!QCRCompactUnwindComputeStackSize(encoding, result->functionStart, &stack_size)) return false;
  // The saved-register count is in bits 10 to 12 and the permutation in the low 10 bits; a count
  // of 7 is rejected.
  const std::uint32_t count = (encoding >> 10) & 0x7;
  std::uint32_t registers[6] = {};
  if (count == 7 || !QCRCompactUnwindDecompressPermutation(encoding & 0x3FF, count, registers)) return false;

  const std::uintptr_t sp = QCRThreadContextGetStackPointer(&context->registers);
  // The saved registers sit just below the return address: with a stack size of 32 and two
  // registers, they are at sp+8 and sp+16 and the return address is at sp+24.
  std::uintptr_t saved = sp + stack_size - 8 - 8 * count;
  for (std::uint32_t i = 0; i < count; ++i, saved += 8) {
    // Only RBP is restored from the stack; every other saved register is logged and skipped, and
    // its slot is still stepped over.
    if (registers[i] != kRegisterRBP) {
      QCRSDKLogError("Error: skipping a restore of register %d at %p\n", static_cast<int>(registers[i]),
                     reinterpret_cast<void*>(saved));
      continue;
    }
    std::uintptr_t value = 0;
    if (!QCRReadMemory(reinterpret_cast<const void*>(saved), &value, sizeof value)) {
      QCRSDKLogError("Error: unable to set FP\n");
      return false;
    }
    QCRThreadContextSetFramePointer(&context->registers, value);
  }
  const std::uintptr_t return_address_slot = sp + stack_size - 8;
  std::uintptr_t pc = 0;
  if (!QCRReadMemory(reinterpret_cast<const void*>(return_address_slot), &pc, sizeof pc)) return false;
  QCRSDKLogDebug("Read PC to be %p\n", reinterpret_cast<void*>(pc));
  if (pc < kQCRMinimumValidAddress) {
    QCRSDKLogError("Error: computed PC is invalid\n");
    return false;
  }
  QCRThreadContextSetPC(&context->registers, pc);
  // The caller's SP is the address just past the return address slot.
  QCRThreadContextSetStackPointer(&context->registers, return_address_slot + 8);
  return true;
}

// The FDE is located by its offset into ".eh_frame", and its parsing is bounded by the image's
// end; the rules are applied directly, and the walk's DWARF rule cache is not used.
bool QCRCompactUnwindDwarfFrame(QCRUnwindContext* context, std::uintptr_t eh_frame, std::uint32_t fde_offset,
                                std::uintptr_t end) {
  QCRSDKLogInfo("Trying to read dwarf data with offset %lx\n", static_cast<unsigned long>(fde_offset));
  QCRDwarfCFIRecord cfi;
  if (!QCRDwarfParseCFIFromFDERecordOffset(&cfi, eh_frame, fde_offset, end)) {
    QCRSDKLogError("Unable to init FDE\n");
    return false;
  }
  return QCRDwarfUnwindComputeRegisters(&cfi, &context->registers);
}

bool QCRCompactUnwindComputeRegisters(QCRUnwindContext* context, QCRCompactUnwindContext* unwind_context,
                                      const QCRCompactUnwindResult* result) {
  // Immediate and indirect stack modes share the frameless path and differ only in how the stack
  // size is computed.
  switch (result->encoding & kQCRCompactUnwindModeMask) {
    case kQCRCompactUnwindModeBPFrame:
      return QCRCompactUnwindBPFrame(context);
    case kQCRCompactUnwindModeStackImmediate:
    case kQCRCompactUnwindModeStackIndirect:
      return QCRCompactUnwindFrameless(context, result);
    case kQCRCompactUnwindModeDwarf:
      return QCRCompactUnwindDwarfFrame(context, unwind_context->ehFrame, result->encoding & 0x00FFFFFF,
                                        unwind_context->imageEnd);
    default:
      QCRSDKLogError("Invalid encoding %x\n", result->encoding);
      return false;
  }
}

bool QCRCompactUnwindLookupAndCompute(QCRUnwindContext* context, QCRCompactUnwindContext* unwind_context) {
  if (context == nullptr || unwind_context == nullptr) return false;
  QCRCompactUnwindResult result;
  // The PC is taken as the caller left it in the registers, already moved back into the call for
  // frames after the first.
  if (!QCRCompactUnwindLookup(unwind_context, QCRThreadContextGetPC(&context->registers), &result)) return false;
  return QCRCompactUnwindComputeRegisters(context, unwind_context, &result);
}

}  // namespace kv::quenda
