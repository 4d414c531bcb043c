// The host's stream: profile and route, frames, the control packets the host session sends,
// and the statistics it reads.

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/peer/statistics_summary.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;

constexpr std::int64_t kMinimumBitrate = 500'000;
constexpr std::int64_t kStartBitrateCeiling = 25'000'000;
constexpr std::uint64_t kMaxBufferedControlBytes = 131'072;

bool isH264(const std::string& codec) {
  std::string upper = codec;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "H264";
}

bool fitsInt(std::int64_t value) {
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

bool WebRTCPeer::isSupportedStreamProfile(const core::StreamProfile& p) {
  return p.width >= 320 && p.width <= 4096 && p.height >= 180 && p.height <= 4096 && p.target_fps >= 1 &&
         p.target_fps <= 120 && p.max_bitrate_bps >= 500'000 && p.max_bitrate_bps <= 150'000'000 && isH264(p.codec);
}

void WebRTCPeer::setProfile(const core::StreamProfile& profile) {
  KV_ASSERT_MAIN_THREAD();
  if (!isSupportedStreamProfile(profile)) return;
  if (is_host_) host_profile_ = profile;
  applyProfile(profile);
}

void WebRTCPeer::applyProfile(const core::StreamProfile& profile) {
  current_profile_ = profile;
  if (!peer_connection_) return;
  if (last_buffer_width_ > 0 && last_buffer_height_ > 0 && fitsInt(last_buffer_width_) && fitsInt(last_buffer_height_) &&
      fitsInt(profile.target_fps)) {
    peer_connection_->adaptOutputFormat(static_cast<int>(last_buffer_width_), static_cast<int>(last_buffer_height_),
                                        static_cast<int>(profile.target_fps));
  }
  const std::int64_t cap =
      route_is_local_ ? profile.max_bitrate_bps : std::min(profile.max_bitrate_bps, remote_max_bitrate_bps);
  if (is_host_) {
    peer_connection_->setEncodingParameters(EncodingParameters{profile.target_fps, cap, kMinimumBitrate, 1, true});
    core::StreamProfile applied = profile;
    applied.max_bitrate_bps = cap;
    if (last_bwe_profile_ && *last_bwe_profile_ == applied) return;
    if (peer_connection_->setBitrateBounds(kMinimumBitrate, std::min(cap, kStartBitrateCeiling), cap)) {
      last_bwe_profile_ = applied;
    }
  } else if (is_accepted_ && is_connected_) {
    sendViewerProfile();
  }
}

void WebRTCPeer::setRoute(signalling::NetworkRoute route) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_) return;
  const bool local = route == signalling::NetworkRoute::local;
  if (local == route_is_local_) return;
  route_is_local_ = local;
  applyProfile(current_profile_);
}

void WebRTCPeer::pushFrame(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !is_accepted_ || !session_epoch_ || !peer_connection_ || !buffer) return;
  if (buffer->width() != last_buffer_width_ || buffer->height() != last_buffer_height_) {
    last_buffer_width_ = buffer->width();
    last_buffer_height_ = buffer->height();
    if (fitsInt(current_profile_.target_fps)) {
      peer_connection_->adaptOutputFormat(buffer->width(), buffer->height(), static_cast<int>(current_profile_.target_fps));
    }
  }
  peer_connection_->pushFrame(buffer, timestamp_ns);
  last_frame_ = buffer;
  last_frame_ns_ = timestamp_ns;
  ++frames_pushed_;
  if (!trailing_frame_task_.isPending()) scheduleTrailingFrame();
}

// The media session paces frames to the profile's rate and drops one that comes too soon after
// the one before. On a screen that then stands still nothing follows it, and the viewer would
// keep showing the change before. So once frames have stopped for one frame interval, the
// newest is offered again; an unchanged repeat costs the encoder next to nothing.
void WebRTCPeer::scheduleTrailingFrame() {
  const std::int64_t fps = std::clamp<std::int64_t>(current_profile_.target_fps, 1, 120);
  const double interval = 1.0 / static_cast<double>(fps);
  trailing_frame_task_ =
      loop().schedule(interval, [weak = weak_from_this(), generation = generation_, seen = frames_pushed_, fps] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->last_frame_ || !self->peer_connection_) return;
        if (self->frames_pushed_ != seen) {
          self->scheduleTrailingFrame();  // still moving: wait for the quiet after the newest
          return;
        }
        const std::int64_t interval_ns = 1'000'000'000 / fps;
        const std::int64_t timestamp_ns =
            self->last_frame_ns_ > std::numeric_limits<std::int64_t>::max() - interval_ns ? self->last_frame_ns_
                                                                                        : self->last_frame_ns_ + interval_ns;
        self->peer_connection_->pushFrame(std::exchange(self->last_frame_, nullptr), timestamp_ns);
      });
}

bool WebRTCPeer::controlChannelIsOpen() const {
  return control_channel_ && control_channel_->readyState() == DataChannelState::open;
}

void WebRTCPeer::sendControlPacket(const ControlPacket& packet) {
  if (!controlChannelIsOpen()) return;
  std::string text;
  try {
    text = signalling::encodeControlPacket(packet);
  } catch (...) {
    platform::logWarning("peer", "control packet not encoded: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::control_not_encoded);
    return;
  }
  // The limits are checked first: an oversized packet or a full buffer ends the session rather
  // than queueing without bound or dropping input silently.
  const bool fits = text.size() <= control_message_max_bytes &&
                    control_channel_->bufferedAmount() + text.size() <= kMaxBufferedControlBytes;
  if (fits && control_channel_->sendText(text)) return;
  disconnect();
  emitState(status::control_congested);
}

void WebRTCPeer::sendCursor(const signalling::RemoteCursor& cursor) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !viewer_supports_cursor_ || !is_connected_ || is_rerouting_ || !session_epoch_ || !cursor.isValid()) {
    return;
  }
  ControlPacket packet;
  packet.kind = ControlPacket::kind_cursor;
  packet.epoch = *session_epoch_;
  packet.cursor = cursor;
  // An image that encodes past the message limit would end the session as congested; the
  // cursor goes without it instead.
  if (const auto fitted = fitToControlMessageLimit(std::move(packet))) sendControlPacket(*fitted);
}

void WebRTCPeer::sendGeometry(const core::DisplayGeometry& geometry) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !session_epoch_ || !is_accepted_) return;
  pending_geometry_ = geometry;
  if (!is_connected_ || !controlChannelIsOpen()) return;
  ControlPacket packet;
  packet.kind = ControlPacket::kind_geometry;
  packet.epoch = *session_epoch_;
  packet.geometry = geometry;
  pending_geometry_.reset();
  sendControlPacket(packet);
}

void WebRTCPeer::sendDisplayState(const core::HostDisplayState& state) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !viewer_supports_display_control_ || !is_connected_ || !session_epoch_ || !state.isValid()) return;
  ControlPacket packet;
  packet.kind = ControlPacket::kind_display;
  packet.epoch = *session_epoch_;
  packet.display = state;
  sendControlPacket(packet);
}

void WebRTCPeer::sendWallpaper(const Bytes& jpeg) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !viewer_supports_display_control_ || !is_connected_ || !session_epoch_ || jpeg.empty() ||
      jpeg.size() > wallpaper_max_bytes) {
    return;
  }
  ControlPacket packet;
  packet.kind = ControlPacket::kind_wallpaper;
  packet.epoch = *session_epoch_;
  packet.wallpaper = jpeg;
  // A wallpaper too large once encoded is skipped; the session goes on.
  if (const auto fitted = fitToControlMessageLimit(std::move(packet))) sendControlPacket(*fitted);
}

void WebRTCPeer::readStatistics(std::function<void(StatisticsSummary)> completion) {
  KV_ASSERT_MAIN_THREAD();
  if (!peer_connection_) {
    if (completion) completion({});
    return;
  }
  const std::weak_ptr<MediaSession> session = peer_connection_;
  peer_connection_->readStatistics(
      [post = sessionPoster(), session, completion = std::move(completion)](StatisticsReport report) {
        // Built where the report arrives; only the hand-over touches the peer.
        StatisticsSummary summary = summarizeStatistics(report);
        post([session, completion, summary = std::move(summary)](WebRTCPeer& self) {
          const auto reporting = session.lock();
          if (!reporting || self.peer_connection_ != reporting) return;
          if (completion) completion(summary);
        });
      });
}

}  // namespace kv::peer
