#pragma once

// Small conversions between our values and nanopb's allocated byte arrays, and the two-pass
// encoder (a sizing pass, then a pass into a buffer of exactly that size).

#include <optional>
#include <string>

#include <pb.h>

#include "platform/bytes.h"

namespace kv::quenda {

// A freshly allocated byte array (length + bytes) holding `text` / `data`; nothing when the
// allocation fails. The caller (or pb_release) frees it.
pb_bytes_array_t* VDTLBTEncodeString(const std::string& text);
pb_bytes_array_t* VDTLBTEncodeData(const Bytes& data);

// The message's encoding; nothing (after an error log with the encoder's message) on failure.
std::optional<Bytes> VDTLBTEncodeMessage(const pb_msgdesc_t* fields, const void* message);

// The two-pass encoder itself: nothing on failure, with `failure` (when given) saying which pass
// failed and nanopb's message.
struct VDTLBTEncodeFailure {
  bool sizing_pass = false;
  std::string reason;
};
std::optional<Bytes> VDTLBTEncode(const pb_msgdesc_t* fields, const void* message, VDTLBTEncodeFailure* failure);

// nanopb's error text of a stream, "(none)" when it has none.
std::string VDTLBTStreamError(const char* errmsg);

}  // namespace kv::quenda
