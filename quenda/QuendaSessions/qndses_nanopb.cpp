#include "quenda/QuendaSessions/qndses_nanopb.h"

#include <pb_encode.h>

#include <cstdlib>
#include <cstring>

#include "quenda/core/vul_app_environment_util.h"
#include "session_event.pb.h"

namespace kv::quenda {

QNDError QNDSESMakeEncodeError(const std::string& description) {
  QNDError error(kQNDSESEncodeErrorDomain, -1);
  error.user_info[kQNDLocalizedDescriptionKey] = description;
  return error;
}

std::string QNDSESPBGetError(const char* errmsg) { return errmsg && *errmsg ? errmsg : "(none)"; }

std::optional<Bytes> QNDSESEncodeProto(const pb_msgdesc_t* fields, const void* message, QNDError* error) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, message)) {
    if (error) *error = QNDSESMakeEncodeError("Error in nanopb encoding to get size: " + QNDSESPBGetError(PB_GET_ERROR(&sizing)));
    return std::nullopt;
  }
  Bytes bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, fields, message)) {
    if (error) *error = QNDSESMakeEncodeError("Error in nanopb encoding: " + QNDSESPBGetError(PB_GET_ERROR(&stream)));
    return std::nullopt;
  }
  bytes.resize(stream.bytes_written);
  return bytes;
}

pb_bytes_array_t* QNDSESEncodeData(const Bytes& data) {
  if (data.size() > PB_SIZE_MAX) return nullptr;
  auto* array = static_cast<pb_bytes_array_t*>(std::malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(data.size())));
  if (!array) return nullptr;
  array->size = static_cast<pb_size_t>(data.size());
  if (!data.empty()) std::memcpy(array->bytes, data.data(), data.size());
  return array;
}

pb_bytes_array_t* QNDSESEncodeString(const std::string& text) { return QNDSESEncodeData(bytesOf(text)); }

Bytes QNDSESDecodeData(const pb_bytes_array_t* array) {
  if (!array) return {};
  return Bytes(array->bytes, array->bytes + array->size);
}

std::string QNDSESDecodeString(const pb_bytes_array_t* array) {
  if (!array || array->size == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->bytes), array->size);
}

bool QNDSESIsPBArrayEqual(const pb_bytes_array_t* array, const pb_bytes_array_t* expected) {
  if (!expected) return false;
  if (!array) return expected->size == 0;
  return array->size == expected->size && std::memcmp(array->bytes, expected->bytes, array->size) == 0;
}

bool QNDSESIsPBDataEqual(const pb_bytes_array_t* array, const Bytes& expected) {
  pb_bytes_array_t* encoded = QNDSESEncodeData(expected);
  if (!encoded) return false;
  const bool equal = QNDSESIsPBArrayEqual(array, encoded);
  std::free(encoded);
  return equal;
}

bool QNDSESIsPBStringEqual(const pb_bytes_array_t* array, const std::string& expected) {
  return QNDSESIsPBDataEqual(array, bytesOf(expected));
}

pb_size_t QNDSESGetAppleApplicationInfoTag() { return quenda_appquality_sessions_ApplicationInfo_apple_app_info_tag; }

std::optional<std::string> QNDSESGetSysctlEntry(const std::string& name) {
  return VULAppEnvironmentUtil::getSysctlEntry(name);
}

}  // namespace kv::quenda
