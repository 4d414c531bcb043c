/*
 * Gzips request bodies through VULGzip and recognizes gzip data by its two leading magic bytes.
 */
#include "quenda/VelloranDataTransport/vdtlbt_compression_helper.h"

#include "quenda/core/vul_gzip.h"

namespace kv::quenda {

std::optional<Bytes> VDTLBTCompressionHelper::gzippedData(const Bytes& data) {
  return VULGzip::dataByGzippingData(data);
}

bool VDTLBTCompressionHelper::isGzipped(const Bytes& data) {
  return data.size() > 1 && data[0] == 0x1F && data[1] == 0x8B;
}

}  // namespace kv::quenda
