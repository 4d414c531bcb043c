#pragma once

#include <optional>

#include "platform/bytes.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kVULNSDataZlibErrorDomain = "com.velloran.VULNSDataZlibErrorDomain";
inline constexpr const char* kVULNSDataZlibErrorKey = "VULNSDataZlibErrorKey";
inline constexpr const char* kVULNSDataZlibRemainingBytesKey = "VULNSDataZlibRemainingBytesKey";
inline constexpr long kVULNSDataZlibErrorGreaterThan32BitsToCompress = 1024;
inline constexpr long kVULNSDataZlibErrorInternal = 1025;
inline constexpr long kVULNSDataZlibErrorDataRemaining = 1026;

// Whole-buffer gzip compression and gzip/zlib inflation over the system zlib. Every failure
// returns nothing; the error is set only when the caller asks for it. Never a partial output.
class VULGzip {
 public:
  // Nothing (and no error) for empty input; error 1024 for 4 GiB or more; error 1025 when zlib fails.
  static std::optional<Bytes> dataByGzippingData(const Bytes& data, QNDError* error = nullptr);
  // Nothing (and no error) for empty or oversized input; error 1025 when zlib fails (truncated or
  // corrupt data); error 1026 when bytes are left after the end of the compressed stream.
  static std::optional<Bytes> dataByInflatingGzippedData(const Bytes& data, QNDError* error = nullptr);
};

}  // namespace kv::quenda
