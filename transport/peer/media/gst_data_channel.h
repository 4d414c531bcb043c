#pragma once

// The control data channel on a webrtcbin data channel.
//
// webrtcbin reports messages and state changes on its own threads, through GLib signal handlers
// that hold the channel's shared part weakly. The shared part serialises them: messages keep
// their order, ones that arrive before the owner set its handlers wait for them, and once the
// session detaches the channel (at its close) no handler is called again.

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/peer/media_session.h"

namespace kv::peer {

class GstDataChannel final : public MediaDataChannel {
 public:
  // Held by the signal handlers weakly and by the channel object strongly.
  struct Shared {
    GstWebRTCDataChannel* channel = nullptr;  // own reference
    std::vector<gulong> handler_ids;

    // Held while a handler runs: messages keep their order, and replacing or detaching the
    // handlers waits for a handler in progress.
    std::mutex mutex;
    std::atomic<bool> detached{false};  // written under mutex
    // The connection under the channel closed (the other end closed it, or it failed):
    // webrtcbin would go on showing the channel open.
    std::atomic<bool> connection_closed{false};
    bool handlers_set = false;
    std::vector<Bytes> early_messages;
    Handlers handlers;

    ~Shared();
    void deliverMessage(Bytes message);
    void deliverState();
    // The connection under the channel closed: the channel reads as closed from now on and its
    // owner hears of the change.
    void connectionClosed();
    // The session ends: no handler is called any more.
    // Its session closed: no handler is called again and the channel reads closed, leaving
    // webrtcbin's object alone. detach() does that and disconnects the signals as well.
    void silence();
    void detach();
  };

  // Takes a reference on `channel` and connects its signals.
  static std::shared_ptr<Shared> wrap(GstWebRTCDataChannel* channel);

  explicit GstDataChannel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string label() const override;
  bool isOrdered() const override;
  DataChannelState readyState() const override;
  std::uint64_t bufferedAmount() const override;
  bool sendText(const std::string& text) override;
  void setHandlers(Handlers handlers) override;
  void close() override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kv::peer
