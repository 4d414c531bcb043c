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

// nanopb's error text of a stream, "(none)" when it has none.
std::string VDTLBTStreamError(const char* errmsg);

}  // namespace kv::quenda
