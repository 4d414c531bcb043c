/*
 * Closes each open part of a session in turn without reporting, and takes the viewer's frame relay
 * off the received track.
 */
#include "transport/peer/session_state.h"

#include <utility>

namespace kv::peer {

void SessionState::close() {
  timeout_task.cancel();
  link.close();
  hosting.close();
  reroute.closeRelay();
  control.close();
  // The frame relay goes before the track is cleared, so it can still be removed from that track.
  dropFrameRelay();
  if (const auto track = std::exchange(video_track, nullptr)) track->setEnabled(false);
  if (const auto connection = std::exchange(media, nullptr)) {
    // The observer is cleared first, so closing the media session reports nothing back.
    connection->setObserver({});
    connection->close();
  }
}

void SessionState::dropFrameRelay() {
  if (const auto relay = std::exchange(frame_relay, nullptr)) {
    relay->stop();
    if (video_track) video_track->removeRenderer(relay);
  }
}

}  // namespace kv::peer
