// Hostile bytes on the local signalling stream, arriving in pieces. The first byte sets the
// piece size. Every payload read must be 1...262,144 bytes and match a plain reading of the
// stream; after a bad header nothing more is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/signalling/lan_frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv::Bytes;
  using kv::signalling::LanFrameReader;
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  // The plain reading: frames one after another until one is cut or bad.
  std::vector<Bytes> expected;
  bool expect_invalid = false;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint32_t n = (std::uint32_t{stream[at]} << 24) | (std::uint32_t{stream[at + 1]} << 16) |
                            (std::uint32_t{stream[at + 2]} << 8) | stream[at + 3];
    if (n < 1 || n > LanFrameReader::maximum_payload_bytes) {
      expect_invalid = true;
      break;
    }
    if (at + 4 + n > stream.size()) break;
    expected.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }

  LanFrameReader reader;
  std::vector<Bytes> frames;
  bool invalid = false;
  for (std::size_t at = 0; at < stream.size() && !invalid; at += piece) {
    reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    Bytes payload;
    for (;;) {
      const auto result = reader.next(payload);
      if (result == LanFrameReader::Result::frame) {
        if (payload.empty() || payload.size() > LanFrameReader::maximum_payload_bytes) std::abort();
        frames.push_back(payload);
        continue;
      }
      invalid = result == LanFrameReader::Result::invalid;
      break;
    }
  }
  if (frames != expected || invalid != expect_invalid) std::abort();
  return 0;
}
