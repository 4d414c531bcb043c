// Image files are read at the next launch whatever they hold: any bytes must read without
// running past them, and a symbol found must be one at or below the address.

#include <cstddef>
#include <cstdint>

#include "quenda/crashnest/qcr_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  const auto info = QCRELFReadInfo(data, size);
  if (info && info->buildID) (void)QCRELFBuildIDUUID(*info->buildID);
  const auto symbols = QCRELFReadSymbols(data, size);
  for (std::size_t i = 1; i < symbols.size(); ++i) {
    if (symbols[i - 1].value > symbols[i].value) __builtin_trap();
  }
  for (const QCRELFSymbol& symbol : symbols) {
    const QCRELFSymbol* found = QCRELFFindSymbol(symbols, symbol.value + 1);
    if (found != nullptr && found->value > symbol.value + 1) __builtin_trap();
  }
  (void)QCRELFBuildIDFromNotes(data, size);
  return 0;
}
