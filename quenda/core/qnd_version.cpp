/*
 * Builds the numeric library version ID once: each dotted part of the version, zero-padded to two
 * digits, then "000".
 */
#include "quenda/core/qnd_version.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

namespace kv::quenda {

std::string QNDLibraryVersionID() {
  static const std::string value = [] {
    std::stringstream parts(QNDQuendaVersion());
    std::string part;
    std::string out;
    for (int i = 0; i < 3; ++i) {
      // A missing part becomes empty and counts as 0, as does any part atoi cannot read.
      if (!std::getline(parts, part, '.')) part.clear();
      // Pads short parts but never truncates, so a part of 100 gives three digits.
      out += fmt::format("{:02d}", std::atoi(part.c_str()));
    }
    return out + "000";
  }();
  return value;
}

}  // namespace kv::quenda
