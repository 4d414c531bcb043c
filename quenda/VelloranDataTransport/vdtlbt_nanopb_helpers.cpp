/*
 * Helpers for nanopb: heap byte arrays built from our bytes and strings, and a two-pass encoder.
 * VDTLBTEncode first runs a sizing stream that only counts bytes, then encodes into a buffer of
 * exactly that size. VDTLBTEncodeMessage wraps it and logs which pass failed.
 */
#include "quenda/VelloranDataTransport/vdtlbt_nanopb_helpers.h"

#include <pb_encode.h>

#include <cstdlib>
#include <cstring>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {

pb_bytes_array_t* VDTLBTEncodeData(const Bytes& data) {
  // The array's size field is pb_size_t, so longer data gives null.
  if (data.size() > PB_SIZE_MAX) return nullptr;
  auto* array = static_cast<pb_bytes_array_t*>(std::malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(data.size())));
  if (!array) return nullptr;
  array->size = static_cast<pb_size_t>(data.size());
  // memcpy is skipped for empty data, whose data() may be null.
  if (!data.empty()) std::memcpy(array->bytes, data.data(), data.size());
  return array;
}

pb_bytes_array_t* VDTLBTEncodeString(const std::string& text) { return VDTLBTEncodeData(bytesOf(text)); }

// A null or empty message becomes "(none)".
std::string VDTLBTStreamError(const char* errmsg) { return errmsg && *errmsg ? errmsg : "(none)"; }

std::optional<Bytes> VDTLBTEncode(const pb_msgdesc_t* fields, const void* message, VDTLBTEncodeFailure* failure) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, message)) {
    if (failure) *failure = {true, VDTLBTStreamError(PB_GET_ERROR(&sizing))};
    return std::nullopt;
  }
  Bytes bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, fields, message)) {
    if (failure) *failure = {false, VDTLBTStreamError(PB_GET_ERROR(&stream))};
    return std::nullopt;
  }
  // The buffer is trimmed to what the second pass actually wrote.
  bytes.resize(stream.bytes_written);
  return bytes;
}

std::optional<Bytes> VDTLBTEncodeMessage(const pb_msgdesc_t* fields, const void* message) {
  VDTLBTEncodeFailure failure;
  std::optional<Bytes> bytes = VDTLBTEncode(fields, message, &failure);
  if (!bytes) {
    VDTCORLogError(kVDTCORMCEGeneralError, "Error in nanopb encoding for {}: {}", failure.sizing_pass ? "size" : "bytes",
                   failure.reason);
  }
  return bytes;
}

}  // namespace kv::quenda
