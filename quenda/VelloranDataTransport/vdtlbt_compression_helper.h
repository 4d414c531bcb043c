#pragma once

#include <optional>

#include "platform/bytes.h"

namespace kv::quenda {

class VDTLBTCompressionHelper {
 public:
  // gzip (default level, gzip wrapper) of `data`; nothing for empty input, input of 4 GiB or
  // more, or a zlib failure.
  static std::optional<Bytes> gzippedData(const Bytes& data);
  // Longer than one byte and starting with the gzip magic 0x1F 0x8B.
  static bool isGzipped(const Bytes& data);
};

}  // namespace kv::quenda
