#pragma once

// The x86-64 stack unwinder of the crash handlers: walks a thread's stack frame by frame from its
// saved registers, inside a crashed process. No allocation, no locks; every read of process
// memory goes through the checked read, so a damaged stack ends the walk instead of faulting.
// Diagnostics go to the SDK log.
//
// Per frame the driver (QCRUnwindNextFrame) finds the image that holds the PC in the binary-image
// table (qcr_binary_images.h) and uses its unwind information: compact unwind information where
// an image has it (qcr_unwind_compact.h, which may hand over to DWARF), else the DWARF call-frame
// information of ".eh_frame" found through ".eh_frame_hdr" (qcr_unwind_dwarf.h). When neither
// works it falls back to the frame pointer, trying once, on the first unwound frame (a leaf may
// not have built a frame), a scan of the stack between SP and FP for a word that points into a
// loaded image.
//
// The first frame is the thread's own PC (for a crash, the faulting instruction). Every later
// frame's PC is a return address, which points after the call; its unwind information is looked
// up at PC - 1, inside the calling instruction. The first frame is looked up at its PC itself, so
// a crash on a function's first instruction is unwound by that function's own rules.
//
// The walk ends when the PC becomes invalid (below 4,096; also the outermost frame, whose return
// address the CFI marks undefined), when no strategy can unwind a frame, or after 600,000 frames.
// The caller stops earlier on its own limits, for example on a large repeat count (consecutive
// frames with the same PC).
//
// A run of repeated frames (endless recursion fills a stack with tens of thousands of one
// return address) costs one look-up: the DWARF rules found for a PC are kept for the walk, and a
// frame whose PC is looked up at the same address again is unwound with them (a few reads of the
// stack) instead of finding its image, its FDE and running its instructions again.

#include <ucontext.h>

#include <cstdint>

#include "quenda/crashnest/qcr_unwind_dwarf.h"

namespace kv::quenda {

inline constexpr std::uint32_t kQCRUnwindMaximumFrameCount = 600000;

struct QCRCompactUnwindContext {
  std::uintptr_t unwindInfo = 0;
  std::uintptr_t ehFrame = 0;
  std::uintptr_t loadAddress = 0;
  // The end of the image: no record of its tables is read past it.
  std::uintptr_t imageEnd = 0;
  // The 28-byte header of the unwind information.
  struct {
    std::uint32_t version = 0;
    std::uint32_t commonEncodingsArraySectionOffset = 0;
    std::uint32_t commonEncodingsArrayCount = 0;
    std::uint32_t personalityArraySectionOffset = 0;
    std::uint32_t personalityArrayCount = 0;
    std::uint32_t indexSectionOffset = 0;
    std::uint32_t indexCount = 0;
  } unwindHeader;
  // The first-level index entry that matched, and where the next one's range begins.
  struct {
    std::uint32_t functionOffset = 0;
    std::uint32_t secondLevelPagesSectionOffset = 0;
    std::uint32_t lsdaIndexArraySectionOffset = 0;
    std::uint32_t nextFirstLevelFunctionOffset = 0;
  } firstLevel;
};

struct QCRUnwindContext {
  ucontext_t registers;
  QCRCompactUnwindContext compactUnwindState;
  std::uintptr_t lastFramePC = 0;
  std::uint32_t repeatCount = 0;
  std::uint32_t frameCount = 0;
  // The DWARF rules of the last frame unwound with them and the PC they were looked up at.
  std::uintptr_t dwarfRulesPC = 0;
  QCRDwarfState dwarfRules;
};

// Zeroes the context and copies the registers in; false for a null context or registers.
bool QCRUnwindInit(QCRUnwindContext* context, const ucontext_t* registers);
// True when a further frame is available (its PC and SP are in the context).
bool QCRUnwindNextFrame(QCRUnwindContext* context);
std::uintptr_t QCRUnwindGetPC(const QCRUnwindContext* context);
std::uintptr_t QCRUnwindGetStackPointer(const QCRUnwindContext* context);
std::uint32_t QCRUnwindGetFrameRepeatCount(const QCRUnwindContext* context);
bool QCRUnwindContextHasValidPCAndSP(const QCRUnwindContext* context);
// A loaded image holds the address.
bool QCRUnwindIsAddressExecutable(std::uintptr_t address);
// The first 8-byte word in [start, end) whose value lies in a loaded image; stops at the first
// unreadable word.
bool QCRUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* output);
bool QCRUnwindWithStackScanning(QCRUnwindContext* context);
bool QCRUnwindWithFramePointer(QCRUnwindContext* context, bool try_stack_scan);
std::uintptr_t QCRUnwindStackPointerFromFramePointer(std::uintptr_t frame_pointer);

}  // namespace kv::quenda
