#pragma once

// Splits the local signalling stream into payloads: each frame is a 4-byte big-endian length
// N (1...262,144) followed by N payload bytes; nothing else is on the stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace kv::signalling {

class LanFrameReader {
 public:
  static constexpr std::size_t header_bytes = 4;
  static constexpr std::size_t maximum_payload_bytes = 262'144;

  enum class Result {
    frame,       // `payload` holds the next payload
    incomplete,  // more bytes are needed
    invalid,     // a header announced 0 or more than the maximum; the stream is unusable
  };

  void feed(std::span<const std::uint8_t> bytes);
  Result next(Bytes& payload);

  // Bytes of a frame begun but not finished (end of stream now would cut a frame).
  bool isMidFrame() const { return buffered() > 0; }

 private:
  std::size_t buffered() const { return buffer_.size() - consumed_; }

  Bytes buffer_;
  std::size_t consumed_ = 0;
  bool invalid_ = false;
};

// The frame of one payload: its length as a big-endian 32-bit value, then the payload.
Bytes makeLanFrame(const Bytes& payload);

}  // namespace kv::signalling
