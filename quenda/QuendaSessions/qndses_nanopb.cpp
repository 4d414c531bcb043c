/*
 * Wraps the transport's nanopb helpers for the session event. It covers two-pass encoding with
 * errors in the "QNDSESEncodeError" domain, conversion between strings or bytes and allocated byte
 * arrays, comparison of arrays with expected values, and a sysctl lookup.
 */
#include "quenda/QuendaSessions/qndses_nanopb.h"

#include <cstdlib>
#include <cstring>

#include "quenda/VelloranDataTransport/vdtlbt_nanopb_helpers.h"
#include "quenda/core/vul_app_environment_util.h"
#include "session_event.pb.h"

namespace kv::quenda {

QNDError QNDSESMakeEncodeError(const std::string& description) {
  QNDError error(kQNDSESEncodeErrorDomain, -1);
  error.user_info[kQNDLocalizedDescriptionKey] = description;
  return error;
}

std::string QNDSESPBGetError(const char* errmsg) { return VDTLBTStreamError(errmsg); }

std::optional<Bytes> QNDSESEncodeProto(const pb_msgdesc_t* fields, const void* message, QNDError* error) {
  VDTLBTEncodeFailure failure;
  std::optional<Bytes> bytes = VDTLBTEncode(fields, message, &failure);
  if (!bytes && error) {
    // The failure records which of the two passes failed, and the message prefix names that pass.
    const char* pass = failure.sizing_pass ? "Error in nanopb encoding to get size: " : "Error in nanopb encoding: ";
    *error = QNDSESMakeEncodeError(pass + failure.reason);
  }
  return bytes;
}

pb_bytes_array_t* QNDSESEncodeData(const Bytes& data) { return VDTLBTEncodeData(data); }

pb_bytes_array_t* QNDSESEncodeString(const std::string& text) { return VDTLBTEncodeString(text); }

Bytes QNDSESDecodeData(const pb_bytes_array_t* array) {
  // A null array decodes to empty bytes, like a zero-length one.
  if (!array) return {};
  return Bytes(array->bytes, array->bytes + array->size);
}

std::string QNDSESDecodeString(const pb_bytes_array_t* array) {
  if (!array || array->size == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->bytes), array->size);
}

bool QNDSESIsPBArrayEqual(const pb_bytes_array_t* array, const pb_bytes_array_t* expected) {
  // A null expected array never compares equal, even to a null array.
  if (!expected) return false;
  // A null array stands for length 0, so it equals an expected array of size 0.
  if (!array) return expected->size == 0;
  return array->size == expected->size && std::memcmp(array->bytes, expected->bytes, array->size) == 0;
}

bool QNDSESIsPBDataEqual(const pb_bytes_array_t* array, const Bytes& expected) {
  // The expected bytes are encoded into a temporary array so both sides compare in the same form;
  // the temporary is freed with std::free once compared.
  pb_bytes_array_t* encoded = QNDSESEncodeData(expected);
  // A failed allocation reports unequal.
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
