#include "transport/signalling/lan_frame_reader.h"

#include <algorithm>

namespace kv::signalling {

void LanFrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (invalid_) return;
  // Drop what was consumed before growing, so the buffer stays near one frame.
  if (consumed_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

LanFrameReader::Result LanFrameReader::next(Bytes& payload) {
  if (invalid_) return Result::invalid;
  if (buffered() < header_bytes) return Result::incomplete;
  const std::uint8_t* header = buffer_.data() + consumed_;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length < 1 || length > maximum_payload_bytes) {
    invalid_ = true;
    buffer_.clear();
    consumed_ = 0;
    return Result::invalid;
  }
  if (buffered() < header_bytes + length) return Result::incomplete;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + header_bytes);
  payload.assign(begin, begin + length);
  consumed_ += header_bytes + length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return Result::frame;
}

Bytes makeLanFrame(const Bytes& payload) {
  Bytes frame;
  frame.reserve(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<std::uint8_t>(n >> 24));
  frame.push_back(static_cast<std::uint8_t>(n >> 16));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace kv::signalling
