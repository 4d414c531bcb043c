/*
 * Compresses a whole buffer into gzip format, and inflates gzip or zlib data back, each in one
 * pass over a z_stream that sees the entire input at once. Output drains through a fixed stack
 * block that is appended to a growing vector after every zlib call. On every failure path the
 * stream is ended and nothing is returned. When the caller asks for it, an error from zlibError
 * carries the zlib return code, and for inflation zlib's own message too.
 */
#include "quenda/core/vul_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quenda/core/vul_logger.h"

namespace kv::quenda {
namespace {

// Bytes each deflate or inflate call may write; the output grows by at most this much per loop
// pass.
constexpr std::size_t kChunk = 1024;

// Code 1025 in the zlib domain, with the raw zlib code under the error key; a null message leaves
// out the description, as the deflate paths always do.
QNDError zlibError(int code, const char* message) {
  QNDError error(kVULNSDataZlibErrorDomain, kVULNSDataZlibErrorInternal);
  error.user_info[kVULNSDataZlibErrorKey] = code;
  if (message) error.user_info[kQNDLocalizedDescriptionKey] = message;
  return error;
}

}  // namespace

std::optional<Bytes> VULGzip::dataByGzippingData(const Bytes& data, QNDError* error) {
  if (data.empty()) return std::nullopt;
  // avail_in is a 32-bit uInt, so this bound makes the cast below lossless.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    QNDSetError(error, QNDError(kVULNSDataZlibErrorDomain, kVULNSDataZlibErrorGreaterThan32BitsToCompress));
    return std::nullopt;
  }
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  // Window bits 31 are 15 plus 16, which asks zlib for a gzip header and trailer instead of a zlib
  // wrapper.
  int code = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    QNDSetError(error, zlibError(code, nullptr));
    return std::nullopt;
  }
  Bytes output;
  output.reserve(data.size() / 4);
  Bytef block[kChunk];
  do {
    stream.next_out = block;
    stream.avail_out = kChunk;
    // Z_FINISH on every call, since all input is already given: Z_OK means the block filled and
    // more output follows, Z_STREAM_END ends the loop.
    code = deflate(&stream, Z_FINISH);
    if (code != Z_OK && code != Z_STREAM_END) {
      QNDSetError(error, zlibError(code, nullptr));
      deflateEnd(&stream);
      return std::nullopt;
    }
    // Only the produced bytes are appended: with 300 bytes of the block left unused, 1024 - 300 =
    // 724 are added.
    output.insert(output.end(), block, block + (kChunk - stream.avail_out));
  } while (code == Z_OK);
  if (stream.avail_in != 0) {
    VULOSLogError("com.velloran.utilities.logger", "[VelloranUtilities]", true, "I-VUL000004",
                  "Should have finished deflating without using all input, {} bytes left", stream.avail_in);
  }
  deflateEnd(&stream);
  return output;
}

std::optional<Bytes> VULGzip::dataByInflatingGzippedData(const Bytes& data, QNDError* error) {
  // Unlike gzipping, oversized input is refused without setting an error.
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  // Window bits 47 are 15 plus 32, which makes zlib detect a gzip or zlib header by itself.
  int code = inflateInit2(&stream, 47);
  if (code != Z_OK) {
    QNDSetError(error, zlibError(code, stream.msg));
    return std::nullopt;
  }
  Bytes output;
  // A hint only: capped so a small hostile input cannot make us reserve gigabytes up front.
  output.reserve(std::min<std::size_t>(data.size() * 4, std::size_t{1} << 24));
  Bytef block[kChunk];
  do {
    stream.next_out = block;
    stream.avail_out = kChunk;
    // Input that ends before the stream does leaves inflate unable to progress, and its non-OK
    // code takes the error branch.
    code = inflate(&stream, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) {
      QNDSetError(error, zlibError(code, stream.msg));
      inflateEnd(&stream);
      return std::nullopt;
    }
    output.insert(output.end(), block, block + (kChunk - stream.avail_out));
  } while (code == Z_OK);
  // Inflation stops at the end of the first compressed stream, so any trailing bytes are reported
  // with their count instead of being ignored.
  if (stream.avail_in != 0) {
    QNDError remaining(kVULNSDataZlibErrorDomain, kVULNSDataZlibErrorDataRemaining);
    remaining.user_info[kVULNSDataZlibRemainingBytesKey] = static_cast<std::uint64_t>(stream.avail_in);
    QNDSetError(error, std::move(remaining));
    inflateEnd(&stream);
    return std::nullopt;
  }
  inflateEnd(&stream);
  return output;
}

}  // namespace kv::quenda
