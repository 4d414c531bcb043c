/*
 * Holds the single process-wide assertion block under a mutex in a slot that is never destroyed.
 * Failed checks read a copy of the block and run it outside the lock, so the block may itself
 * install another; without a block, a non-fatal assertion line is logged.
 */
#include "quenda/VelloranDataTransport/vdtcor_assert.h"

#include <mutex>

namespace kv::quenda {
namespace {

struct HelperSlot {
  std::mutex mutex;
  VDTCORAssertionBlock block;
};

HelperSlot& helperSlot() {
  static auto* slot = new HelperSlot;
  return *slot;
}

}  // namespace

void VDTCORAssertHelper::setAssertionBlock(VDTCORAssertionBlock block) {
  std::lock_guard lock(helperSlot().mutex);
  helperSlot().block = std::move(block);
}

VDTCORAssertionBlock VDTCORAssertHelper::assertionBlock() {
  std::lock_guard lock(helperSlot().mutex);
  return helperSlot().block;
}

VDTCORAssertionBlock VDTCORAssertionBlockToRunInstead() { return VDTCORAssertHelper::assertionBlock(); }

void VDTCORAssertionFailed(const char* file, long line, const std::string& message) {
  if (VDTCORAssertionBlock block = VDTCORAssertionBlockToRunInstead()) {
    // The block replaces the report entirely: no assertion line is written.
    block();
    return;
  }
  VDTCORLogAssert(false, file, line, message);
}

}  // namespace kv::quenda
