#pragma once

// Non-fatal precondition checks of the event transport. A failed check runs the assertion
// helper's block when one is installed, and otherwise writes one assertion line; execution
// always continues after the check, so the caller decides how to back out.

#include <functional>
#include <string>

#include <fmt/format.h>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {

using VDTCORAssertionBlock = std::function<void()>;

// The stand-in for a helper class found at run time: when installed, its block runs instead of
// the report (tests install one to count failed checks).
class VDTCORAssertHelper {
 public:
  // Nothing uninstalls the helper.
  static void setAssertionBlock(VDTCORAssertionBlock block);
  static VDTCORAssertionBlock assertionBlock();
};

// The helper's block, or nothing when no helper is installed.
VDTCORAssertionBlock VDTCORAssertionBlockToRunInstead();

// Reports a failed check (the helper's block, else an assertion line).
void VDTCORAssertionFailed(const char* file, long line, const std::string& message);

}  // namespace kv::quenda

// Evaluates to the condition, so callers can back out: `if (!VDTCORAssert(x, "...")) return;`.
#define VDTCORAssert(condition, ...)                                                           \
  ([&]() -> bool {                                                                             \
    if (condition) return true;                                                                \
    ::kv::quenda::VDTCORAssertionFailed(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__));       \
    return false;                                                                              \
  }())
