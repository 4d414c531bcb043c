/*
 * Drives the frame-by-frame stack walk over a QCRUnwindContext that QCRUnwindInit must set up
 * first. Each QCRUnwindNextFrame call advances the context in place. The first call only validates
 * the thread's own registers and counts frame zero. The second unwinds at the PC itself and may
 * scan the stack. Later calls first step the PC back into the call. Unwinding tries, in order: the
 * cached DWARF rules when the PC repeats, the image's compact unwind information, and its
 * ".eh_frame_hdr" lookup. When all of these fail, it falls back to the frame pointer.
 */
#include "quenda/crashnest/qcr_unwind.h"

#include <cstring>

#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_unwind_compact.h"
#include "quenda/crashnest/qcr_unwind_dwarf.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// Unwinds one frame with the unwind information of the image that holds the PC.
bool unwindWithImageInformation(QCRUnwindContext* context) {
  // A zeroed context has dwarfRulesPC 0, so nothing is reused before the first DWARF unwind; a hit
  // skips the image and FDE search and only reapplies the stored rules to the registers.
  const std::uintptr_t pc = QCRThreadContextGetPC(&context->registers);
  if (context->dwarfRulesPC != 0 && context->dwarfRulesPC == pc) {
    return QCRDwarfUnwindApplyState(&context->dwarfRules, &context->registers);
  }
  QCRBinaryImageNodeFields image;
  if (!QCRBinaryImageSafeFindImageForAddress(pc, &image)) {
    QCRSDKLogWarn("Unable to find binary for %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  QCRSDKLogDebug("Binary image for %p at %p\n", reinterpret_cast<void*>(pc), reinterpret_cast<void*>(image.base));
  // When compact unwind information is present its result is final here: a failure returns false
  // without trying ".eh_frame_hdr", and the caller falls back to the frame pointer.
  if (QCRBinaryImageSafeHasUnwindInfo(&image)) {
    if (!QCRCompactUnwindInit(&context->compactUnwindState, image.unwindInfo, image.ehFrame, image.base,
                              image.base + image.size)) {
      QCRSDKLogError("Unable to read unwind info\n");
      return false;
    }
    return QCRCompactUnwindLookupAndCompute(context, &context->compactUnwindState);
  }
  if (image.ehFrameHeader < kQCRMinimumValidAddress) {
    QCRSDKLogInfo("Binary image at %p has no unwind info\n", reinterpret_cast<void*>(image.base));
    return false;
  }
  std::uintptr_t fde = 0;
  if (!QCRDwarfFindFDEWithHeader(image.ehFrameHeader, pc, &fde)) {
    QCRSDKLogWarn("No FDE for %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  // The records lie in the image's ".eh_frame", whose end the search table does not give: the
  // image's end bounds them.
  QCRDwarfCFIRecord cfi;
  if (!QCRDwarfParseCFIFromFDERecord(&cfi, fde, image.base + image.size)) {
    QCRSDKLogError("Unable to init FDE\n");
    return false;
  }
  // The FDE from the search table must also cover the PC; the check uses a subtraction so that
  // startAddress + rangeSize cannot overflow.
  if (pc < cfi.fde.startAddress || pc - cfi.fde.startAddress >= cfi.fde.rangeSize) {
    QCRSDKLogWarn("No FDE for %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  // Clearing the cached PC before computing means a failed computation never leaves half-built
  // rules marked as valid; the PC is recorded only after success.
  context->dwarfRulesPC = 0;
  if (!QCRDwarfUnwindComputeState(&cfi, pc, &context->dwarfRules)) return false;
  context->dwarfRulesPC = pc;
  return QCRDwarfUnwindApplyState(&context->dwarfRules, &context->registers);
}

}  // namespace

bool QCRUnwindInit(QCRUnwindContext* context, const ucontext_t* registers) {
  if (context == nullptr || registers == nullptr) return false;
  // Zeroing resets the frame and repeat counts, lastFramePC and the DWARF cache in one step.
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  std::memcpy(static_cast<void*>(&context->registers), registers, sizeof *registers);
  return true;
}

std::uintptr_t QCRUnwindGetPC(const QCRUnwindContext* context) {
  return context == nullptr ? 0 : QCRThreadContextGetPC(&context->registers);
}

std::uintptr_t QCRUnwindGetStackPointer(const QCRUnwindContext* context) {
  return context == nullptr ? 0 : QCRThreadContextGetStackPointer(&context->registers);
}

std::uint32_t QCRUnwindGetFrameRepeatCount(const QCRUnwindContext* context) {
  return context == nullptr ? 0 : context->repeatCount;
}

bool QCRUnwindContextHasValidPCAndSP(const QCRUnwindContext* context) {
  return context != nullptr && QCRUnwindGetPC(context) >= kQCRMinimumValidAddress &&
         QCRUnwindGetStackPointer(context) >= kQCRMinimumValidAddress;
}

// On x86-64 the frame pointer addresses the saved caller FP, with the return address 8 bytes above
// it, so the caller's SP starts 16 bytes above the frame pointer.
std::uintptr_t QCRUnwindStackPointerFromFramePointer(std::uintptr_t frame_pointer) { return frame_pointer + 16; }

bool QCRUnwindIsAddressExecutable(std::uintptr_t address) {
  QCRBinaryImageNodeFields image;
  return QCRBinaryImageSafeFindImageForAddress(address, &image);
}

bool QCRUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* output) {
  if (output == nullptr) return false;
  // Only whole words are read, and when end is at or below start the loop does not run.
  for (std::uintptr_t cursor = start; cursor + sizeof(std::uintptr_t) <= end; cursor += sizeof(std::uintptr_t)) {
    std::uintptr_t word = 0;
    // An unreadable word ends the scan with failure rather than being skipped.
    if (!QCRReadMemory(reinterpret_cast<const void*>(cursor), &word, sizeof word)) return false;
    if (QCRUnwindIsAddressExecutable(word)) {
      *output = word;
      return true;
    }
  }
  return false;
}

bool QCRUnwindWithStackScanning(QCRUnwindContext* context) {
  std::uintptr_t pc = 0;
  if (!QCRUnwindFirstExecutableAddress(QCRUnwindGetStackPointer(context),
                                       QCRThreadContextGetFramePointer(&context->registers), &pc)) {
    return false;
  }
  // Only the PC is replaced; SP and FP keep their values for the next frame.
  QCRThreadContextSetPC(&context->registers, pc);
  return true;
}

bool QCRUnwindWithFramePointer(QCRUnwindContext* context, bool try_stack_scan) {
  if (try_stack_scan) {
    QCRSDKLogInfo("Attempting stack scan\n");
    if (QCRUnwindWithStackScanning(context)) {
      QCRSDKLogInfo("Stack scan successful\n");
      return true;
    }
  }
  // Also reached after a failed scan, so a scan attempt never prevents the frame-pointer chain
  // from being followed.
  return QCRCompactUnwindBPFrame(context);
}

bool QCRUnwindNextFrame(QCRUnwindContext* context) {
  if (context == nullptr) {
    QCRSDKLogError("Error: invalid inputs\n");
    return false;
  }
  if (!QCRUnwindContextHasValidPCAndSP(context)) {
    if (context->frameCount == 0) {
      QCRSDKLogWarn("Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      QCRSDKLogError("Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (context->frameCount >= kQCRUnwindMaximumFrameCount) {
    QCRSDKLogError("Exceeded maximum number of frames\n");
    QCRSDKLogError("Failed to advance to the next frame\n");
    return false;
  }

  if (context->frameCount > 0) {
    // Frames above the first sit at return addresses: look their caller up inside the call.
    // The first frame is the thread's own PC and is looked up where it is.
    if (context->frameCount > 1) {
      // The decremented PC is written back, so the image search and the DWARF cache below both use
      // the address inside the call.
      const std::uintptr_t pc = QCRUnwindGetPC(context) - 1;
      QCRThreadContextSetPC(&context->registers, pc);
      if (QCRUnwindGetPC(context) != pc) QCRSDKLogError("Unable to set PC\n");
      if (pc < kQCRMinimumValidAddress) {
        QCRSDKLogError("PC is invalid\n");
        return false;
      }
    }
    if (!unwindWithImageInformation(context)) {
      if (QCRThreadContextGetFramePointer(&context->registers) == 0) {
        QCRSDKLogWarn("FP is zero, aborting unwind\n");
        // A PC of 0 makes the check after unwinding fail, which ends the walk.
        QCRThreadContextSetPC(&context->registers, 0);
      } else if (!QCRUnwindWithFramePointer(context, context->frameCount == 1)) {
        QCRSDKLogError("Unable to use frame pointer\n");
        QCRSDKLogError("Failed to advance to the next frame\n");
        return false;
      }
    }
  }

  const std::uintptr_t pc = QCRUnwindGetPC(context);
  // An invalid PC after unwinding is the normal end of the walk, so it is not logged as an error.
  if (pc < kQCRMinimumValidAddress) return false;
  const std::uintptr_t sp = QCRUnwindGetStackPointer(context);
  if (sp < kQCRMinimumValidAddress) {
    QCRSDKLogError("Error: SP (%p) isn't a valid pointer\n", reinterpret_cast<void*>(sp));
    return false;
  }
  // Counts consecutive frames with the same PC: the PCs A, A, A give repeat counts 0, 1, 2, and
  // any different PC resets it to 0.
  context->repeatCount = pc == context->lastFramePC ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastFramePC = pc;
  return true;
}

}  // namespace kv::quenda
