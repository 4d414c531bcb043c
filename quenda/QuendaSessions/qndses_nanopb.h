#pragma once

// Conversions between our values and nanopb's allocated byte arrays for the session event, and
// its two-pass encoder.

#include <optional>
#include <string>

#include <pb.h>

#include "platform/bytes.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kQNDSESEncodeErrorDomain = "QNDSESEncodeError";

// The encoding of `message`, or nothing with (when asked) an error of domain "QNDSESEncodeError",
// code -1, describing the failed pass.
std::optional<Bytes> QNDSESEncodeProto(const pb_msgdesc_t* fields, const void* message, QNDError* error);
QNDError QNDSESMakeEncodeError(const std::string& description);
// The stream's error text, "(none)" without one.
std::string QNDSESPBGetError(const char* errmsg);

// Freshly allocated arrays (length + bytes); nothing when allocation fails.
pb_bytes_array_t* QNDSESEncodeData(const Bytes& data);
pb_bytes_array_t* QNDSESEncodeString(const std::string& text);
Bytes QNDSESDecodeData(const pb_bytes_array_t* array);
// A null or zero-length array gives the empty string.
std::string QNDSESDecodeString(const pb_bytes_array_t* array);

// Equal lengths and bytes; a null first array equals a second of length 0.
bool QNDSESIsPBArrayEqual(const pb_bytes_array_t* array, const pb_bytes_array_t* expected);
bool QNDSESIsPBStringEqual(const pb_bytes_array_t* array, const std::string& expected);
bool QNDSESIsPBDataEqual(const pb_bytes_array_t* array, const Bytes& expected);

// The oneof tag of the platform information this program fills.
pb_size_t QNDSESGetAppleApplicationInfoTag();

// A kernel parameter by dotted name ("kernel.version"); nothing when missing or empty.
std::optional<std::string> QNDSESGetSysctlEntry(const std::string& name);

}  // namespace kv::quenda
