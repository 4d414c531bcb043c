// The unwinder reads call-frame tables and stacks of a crashed process, whatever they hold: any
// bytes as a CIE and FDE, as an expression, as call-frame instructions, as an ".eh_frame_hdr"
// search table or as compact unwind information must end in a result or a refusal, never in a
// fault or a loop.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_unwind.h"
#include "quenda/crashnest/qcr_unwind_compact.h"
#include "quenda/crashnest/qcr_unwind_dwarf.h"
#include "quenda/crashnest/qcr_utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  if (size < 8) return 0;
  // The bytes, followed by a zeroed stack the registers point into.
  std::vector<std::uint8_t> bytes(data, data + size);
  bytes.resize(size + 256, 0);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t stack = start + size + 64;
  ucontext_t registers;
  std::memset(&registers, 0, sizeof registers);
  QCRThreadContextSetStackPointer(&registers, stack);
  QCRThreadContextSetFramePointer(&registers, stack + 32);

  QCRDwarfCFIRecord cfi;
  // The input is the ".eh_frame" section; the stack after it is not.
  const std::uintptr_t end = start + size;
  if (QCRDwarfParseCFIFromFDERecord(&cfi, start, end)) {
    QCRThreadContextSetPC(&registers, cfi.fde.startAddress + data[0]);
    ucontext_t copy = registers;
    (void)QCRDwarfUnwindComputeRegisters(&cfi, &copy);
  }
  std::uint64_t result = 0;
  (void)QCRDwarfEvalulateExpression(start, &registers, stack, &result);

  QCRDwarfCFIRecord plain;
  plain.cie.codeAlignmentFactor = 1;
  plain.cie.dataAlignmentFactor = -8;
  QCRDwarfState state;
  (void)QCRDwarfInstructionsEnumerate(start, size, &plain, data[1], &state, &state);

  std::uintptr_t found = 0;
  if (QCRDwarfFindFDEWithHeader(start, start + data[3] * 16u, &found)) {
    QCRDwarfCFIRecord searched;
    (void)QCRDwarfParseCFIFromFDERecord(&searched, found, end);
  }
  (void)QCRBinaryImageEHFrameFromHeader(start);

  QCRUnwindContext context;
  QCRUnwindInit(&context, &registers);
  QCRThreadContextSetPC(&context.registers, 0x100000 + (data[2] << 8));
  if (QCRCompactUnwindInit(&context.compactUnwindState, start, start, 0x100000, end)) {
    (void)QCRCompactUnwindLookupAndCompute(&context, &context.compactUnwindState);
  }
  return 0;
}
