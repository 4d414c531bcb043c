#pragma once

#include <string>

namespace kv::quenda {

// The SDK's version string.
inline constexpr const char* kQNDQuendaVersion = "13.1.1";
inline std::string QNDQuendaVersion() { return kQNDQuendaVersion; }

// The version's three parts as two digits each, followed by "000" (13.1.1 gives "130101000").
std::string QNDLibraryVersionID();

}  // namespace kv::quenda
