// The back end's LogResponse comes from the network.

#include <cstddef>
#include <cstdint>

#include "quenda/VelloranDataTransport/vdtlbt_log_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::quenda::QNDError error;
  (void)kv::quenda::VDTLBTDecodeLogResponse(kv::Bytes(data, data + size), &error);
  return 0;
}
