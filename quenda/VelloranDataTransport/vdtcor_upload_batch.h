#pragma once

#include <cstdint>

#include "quenda/VelloranDataTransport/vdtcor_event.h"

namespace kv::quenda {

// Events taken out of the store together for one upload, under one batch ID.
struct VDTCORUploadBatch {
  std::int32_t batchID = 0;
  VDTCOREventSet events;
};

}  // namespace kv::quenda
