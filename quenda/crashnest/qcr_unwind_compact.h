#pragma once

// Compact unwind information ("__unwind_info", version 1) for the unwinder (qcr_unwind.h). The
// images of this platform carry none, so the driver never reaches this on live images; it is
// complete for images that do and is exercised on byte buffers.
//
// Lookup: the first-level index is scanned linearly for the entry whose range holds the PC (the
// last entry is a sentinel); its second-level page must be compressed (kind 3; regular pages are
// not supported) and is binary-searched. The matched entry's 32-bit encoding then says how the
// caller's registers are computed, by mode (bits 24-27): 1 frame-based (the frame-pointer step),
// 2 frameless with an immediate stack size, 3 frameless with the size read from the function's
// stack-adjusting instruction, 4 DWARF (the low 24 bits are an FDE offset into ".eh_frame").
// Frameless frames restore only rbp of their saved registers (the others are skipped with a
// message). All reads go through the checked read.

#include <cstdint>

#include "quenda/crashnest/qcr_unwind.h"

namespace kv::quenda {

struct QCRCompactUnwindResult {
  std::uint32_t encoding = 0;
  std::uintptr_t functionStart = 0;
  std::uintptr_t functionEnd = 0;
  std::uintptr_t lsda = 0;
  std::uintptr_t personality = 0;
};

// Encoding fields.
inline constexpr std::uint32_t kQCRCompactUnwindModeMask = 0x0F000000;
inline constexpr std::uint32_t kQCRCompactUnwindModeBPFrame = 0x01000000;
inline constexpr std::uint32_t kQCRCompactUnwindModeStackImmediate = 0x02000000;
inline constexpr std::uint32_t kQCRCompactUnwindModeStackIndirect = 0x03000000;
inline constexpr std::uint32_t kQCRCompactUnwindModeDwarf = 0x04000000;

// `image_end` is the end of the image that holds the tables.
bool QCRCompactUnwindInit(QCRCompactUnwindContext* context, std::uintptr_t unwind_info, std::uintptr_t eh_frame,
                          std::uintptr_t load_address, std::uintptr_t image_end);
bool QCRCompactUnwindLookup(QCRCompactUnwindContext* context, std::uintptr_t pc, QCRCompactUnwindResult* result);
bool QCRCompactUnwindLookupFirstLevel(QCRCompactUnwindContext* context, std::uintptr_t pc);
bool QCRCompactUnwindLookupSecondLevel(QCRCompactUnwindContext* context, std::uintptr_t pc,
                                       QCRCompactUnwindResult* result);
bool QCRCompactUnwindLookupSecondLevelCompressed(QCRCompactUnwindContext* context, std::uintptr_t pc,
                                                 std::uintptr_t page, QCRCompactUnwindResult* result);
bool QCRCompactUnwindLookupSecondLevelRegular(QCRCompactUnwindContext* context, std::uintptr_t pc,
                                              std::uintptr_t page, QCRCompactUnwindResult* result);
// Looks up the context's PC and computes the caller's registers into it.
bool QCRCompactUnwindLookupAndCompute(QCRUnwindContext* context, QCRCompactUnwindContext* unwind_context);
bool QCRCompactUnwindComputeRegisters(QCRUnwindContext* context, QCRCompactUnwindContext* unwind_context,
                                      const QCRCompactUnwindResult* result);
// PC = the word at FP + 8, FP = the word at FP, SP = the old FP + 16.
bool QCRCompactUnwindBPFrame(QCRUnwindContext* context);
bool QCRCompactUnwindFrameless(QCRUnwindContext* context, const QCRCompactUnwindResult* result);
bool QCRCompactUnwindComputeStackSize(std::uint32_t encoding, std::uintptr_t function_start, std::uint32_t* stack_size);
// The register numbers (1 rbx, 2 r12, 3 r13, 4 r14, 5 r15, 6 rbp) of a frameless encoding's
// saved registers, in the order they lie on the stack; false for an invalid count.
bool QCRCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count, std::uint32_t registers[6]);
// The FDE at `fde_offset` into the ".eh_frame" at `eh_frame`, read no further than `end`.
bool QCRCompactUnwindDwarfFrame(QCRUnwindContext* context, std::uintptr_t eh_frame, std::uint32_t fde_offset,
                                std::uintptr_t end);

}  // namespace kv::quenda
