// Mach-O files reach the reader from disk: any bytes must give slices, commands and sections
// that lie within them.

#include <cstddef>
#include <cstdint>

#include "quenda/crashnest/qcr_macho.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  QCRMachOEnumerateSlicesInBuffer(data, size, [&](const QCRMachOSlice& slice) {
    // A slice must lie wholly inside the buffer: one that starts before data or ends past data +
    // size traps.
    if (slice.startAddress < data || slice.startAddress + slice.length > data + size) __builtin_trap();
    QCRMachOSliceInfo info(slice);
    // An empty UUID is allowed, but any other must be exactly 32 characters long.
    if (!info.uuid().empty() && info.uuid().size() != 32) __builtin_trap();
    (void)QCRMachOSliceGetArchitectureName(slice);
    QCRMachOSliceEnumerateLoadCommands(slice, [&](const QCRMachOLoadCommand& command) {
      // Each load command is checked against its own slice rather than the whole buffer, so a
      // command reaching into the next slice traps too.
      if (command.bytes < slice.startAddress || command.bytes + command.size > slice.startAddress + slice.length) {
        __builtin_trap();
      }
      (void)QCRMachOGetSegmentCommand(command);
      (void)QCRMachOGetDylibPath(command);
      (void)QCRMachOGetEncrypted(command);
    });
    QCRMachOSection section;
    // The section itself is not used: the lookup only has to run through any bytes without
    // trapping.
    if (QCRMachOSliceGetSectionByName(slice, "__TEXT", "__eh_frame", &section)) (void)section;
  });
  return 0;
}
