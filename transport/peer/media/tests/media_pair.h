/*
 * Test fixtures for the media sessions: picture generators (a numbered pattern, a scrolling page
 * of text, a dense page), a renderer that keeps the last decoded frames, and MediaPair, which owns
 * the engine, both sessions and the run loop. Session callbacks only post work to the loop, so
 * Side state changes only while the test thread runs the loop through runUntil or pushUntil. The
 * intended order is create, then negotiate or connect, then openChannels or collectFrames.
 * negotiate chains offer, local and remote descriptions, and answer through nested posts, with a
 * shared Status recording the outcome.
 */
#pragma once

// Two media sessions in one process, host and viewer, wired the way the peer wires them:
// every report hops to a manual run loop, descriptions and candidates pass between the two
// by hand, remote candidates wait for the remote description. ICE is pinned to loopback.

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/manual_run_loop.h"
#include "platform/pixel_buffer.h"
#include "testing/dense_text.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::peer::media_testing {

// Runs the loop until `done` holds or `seconds` of real time pass (the media runs on its own
// threads; this only bounds a test that would otherwise hang).
inline bool runUntil(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // done is checked again right after the posted work runs, so a condition that work makes true
    // returns at once instead of sleeping and possibly hitting the deadline.
    loop.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The short sleep keeps the wait from spinning a core while media threads do the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An NV12 frame whose luma is 16 + 8 * (index % 26) in the top-left 64 x 64 block and 200
// elsewhere, chroma neutral: the index survives lossy coding and can be read back.
inline platform::PixelBufferRef patternFrame(int width, int height, int index) {
  // Example: index 27 gives 27 % 26 = 1, so the block is 16 + 8 = 24; the highest level, index 25,
  // is 216, so eight steps apart stay below 255.
  auto frame = std::make_shared<platform::PixelBuffer>(width, height);
  std::uint8_t* y = frame->yPlane();
  for (int row = 0; row < frame->height(); ++row) {
    for (int column = 0; column < frame->width(); ++column) {
      const bool in_block = row < 64 && column < 64;
      y[static_cast<std::size_t>(row) * frame->yStride() + column] =
          in_block ? static_cast<std::uint8_t>(16 + 8 * (index % 26)) : 200;
    }
  }
  // NV12 chroma is one interleaved U/V plane of half the height, so stride times height / 2 bytes
  // covers it all; 128 is neutral.
  std::fill(frame->uvPlane(), frame->uvPlane() + static_cast<std::size_t>(frame->uvStride()) * frame->height() / 2,
            128);
  return frame;
}

// Heavy screen content: a page of text that scrolls up `kScrollStep` pixels a picture while new
// lines come in at the bottom (the worst case of an editor or a terminal). Glyphs are strokes of
// dark ink on a light page with some coloured words; no two neighbouring lines are the same.
class ScrollingText {
 public:
  static constexpr int kScrollStep = 8;
  static constexpr int kLineHeight = 16;
  static constexpr int kLines = 97;

  // Masking the low bit rounds an odd size down (641 becomes 640), because NV12 chroma needs even
  // dimensions.
  ScrollingText(int width, int height) : width_(width & ~1), height_(height & ~1) {
    // Luma holds all 97 lines of 16 rows, filled with page brightness 235; chroma has 8 rows per
    // line with interleaved U/V bytes across the full width.
    luma_.resize(static_cast<std::size_t>(kLines) * kLineHeight * width_, 235);
    chroma_.resize(static_cast<std::size_t>(kLines) * (kLineHeight / 2) * width_, 128);
    // A fixed seed for this xorshift generator draws the same page on every run.
    std::uint32_t seed = 0x9e3779b9u;
    const auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      return seed;
    };
    for (int line = 0; line < kLines; ++line) {
      // Each line's text ends between half and nearly the full width: at width 640 that is 320 to
      // 639 pixels.
      const int length = width_ / 2 + static_cast<int>(next() % static_cast<std::uint32_t>(width_ / 2));
      bool coloured = false;
      // Cells are 8 pixels wide and start at 8, which leaves a left margin; a cell is drawn only
      // if it ends by the line's length.
      for (int cell = 8; cell + 8 <= length; cell += 8) {
        const std::uint32_t glyph = next();
        // Colour is decided once per word, at each space, so a whole word shares it.
        if (glyph % 7 == 0) {  // a space between words
          coloured = next() % 3 == 0;
          continue;
        }
        // Anti-aliased strokes: ink, two shades of its edge, or page.
        static constexpr std::uint8_t kShades[4] = {235, 160, 100, 40};
        // Strokes fill rows 3 to 12 and columns 1 to 6 of the 16 x 8 cell. Bit (row * 6 + column)
        // % 31 of the glyph decides ink, and two bits of `bits` pick shade index 1 to 3, never the
        // page.
        for (int row = 3; row < 13; ++row) {
          const std::uint32_t bits = next();
          for (int column = 1; column < 7; ++column) {
            if ((glyph >> ((row * 6 + column) % 31)) & 1) {
              luma_[(static_cast<std::size_t>(line) * kLineHeight + row) * width_ + cell + column] =
                  kShades[1 + (bits >> (column * 2)) % 3];
            }
          }
        }
        if (coloured) {
          const std::uint32_t hue = next();
          // Chroma rows 1 to 6 cover luma rows 2 to 13. Column pairs are U then V, taken from the
          // low bits and from bits 8 and up of `hue`, both within 64 to 191.
          for (int row = 1; row < 7; ++row) {
            for (int column = 0; column < 8; column += 2) {
              const std::size_t at = (static_cast<std::size_t>(line) * (kLineHeight / 2) + row) * width_ + cell + column;
              chroma_[at] = static_cast<std::uint8_t>(64 + hue % 128);
              chroma_[at + 1] = static_cast<std::uint8_t>(64 + (hue >> 8) % 128);
            }
          }
        }
      }
    }
  }

  // Picture `index`: the page scrolled by index * kScrollStep pixels.
  platform::PixelBufferRef frame(int index) const {
    auto frame = std::make_shared<platform::PixelBuffer>(width_, height_);
    const std::size_t top = static_cast<std::size_t>(index) * kScrollStep;
    for (int row = 0; row < height_; ++row) {
      const std::size_t page_row = top + static_cast<std::size_t>(row);
      const std::size_t line = (page_row / kLineHeight * 31) % kLines;
      // Only width_ bytes are copied per row; the frame's stride may be wider.
      std::memcpy(frame->yPlane() + static_cast<std::size_t>(row) * frame->yStride(),
                  &luma_[(line * kLineHeight + page_row % kLineHeight) * width_], static_cast<std::size_t>(width_));
    }
    for (int row = 0; row < height_ / 2; ++row) {
      // Chroma row r stands for luma rows 2r and 2r + 1, so its page row is found with the same
      // top and twice r.
      const std::size_t page_row = top + static_cast<std::size_t>(row) * 2;
      const std::size_t line = (page_row / kLineHeight * 31) % kLines;
      std::memcpy(frame->uvPlane() + static_cast<std::size_t>(row) * frame->uvStride(),
                  &chroma_[(line * (kLineHeight / 2) + (page_row % kLineHeight) / 2) * width_],
                  static_cast<std::size_t>(width_));
    }
    return frame;
  }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> chroma_;
};

// Picture `index` of the dense page (DenseText), as the screen grab would give it.
inline platform::PixelBufferRef denseFrame(const test_support::DenseText& page, int height, int index) {
  // Both sizes are rounded down to even, as in ScrollingText, with neutral chroma.
  auto frame = std::make_shared<platform::PixelBuffer>(page.width() & ~1, height & ~1);
  for (int row = 0; row < frame->height(); ++row) {
    std::memcpy(frame->yPlane() + static_cast<std::size_t>(row) * frame->yStride(), page.pictureRow(index, row),
                static_cast<std::size_t>(frame->width()));
  }
  std::fill(frame->uvPlane(), frame->uvPlane() + static_cast<std::size_t>(frame->uvStride()) * frame->height() / 2,
            128);
  return frame;
}

inline int lumaAt(const platform::PixelBuffer& frame, int x, int y) {
  // Addresses through the stride, so x and y are pixel coordinates.
  return frame.yPlane()[static_cast<std::size_t>(y) * frame.yStride() + x];
}

// One end of the pair, written only by tasks posted to the loop and read by the test thread that
// runs it.
struct Side {
  std::shared_ptr<MediaSession> session;
  std::vector<IceConnectionState> ice_states;
  std::vector<IceCandidate> local_candidates;
  // Candidates from the other end that arrived before this end had a remote description; flush
  // applies them.
  std::vector<IceCandidate> pending_remote;
  bool has_remote_description = false;
  std::shared_ptr<MediaDataChannel> channel;
  std::vector<std::string> messages;
  std::vector<DataChannelState> channel_states;
  std::shared_ptr<VideoTrack> remote_track;
  // The description last set locally, kept so tests can read its SDP.
  std::optional<SessionDescription> last_local;
  // Host: the receiver lost the picture (on the loop).
  std::function<void()> on_picture_lost;

  GstMediaSession& gst() { return dynamic_cast<GstMediaSession&>(*session); }
  // Only the latest state counts, so a disconnect after connecting makes this false again.
  bool iceUp() const {
    return !ice_states.empty() &&
           (ice_states.back() == IceConnectionState::connected || ice_states.back() == IceConnectionState::completed);
  }
};

class FrameCollector final : public VideoRenderer {
 public:
  // The mutex guards frames_ because latest() reads it from the test thread; count_ is atomic so
  // count() reads it without locking.
  void renderFrame(const DecodedFrame& frame) override {
    std::lock_guard guard(mutex_);
    frames_.push_back(frame);
    // Only the 8 newest frames are kept, but count_ counts every frame rendered.
    if (frames_.size() > 8) frames_.erase(frames_.begin());
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::optional<DecodedFrame> latest() {
    std::lock_guard guard(mutex_);
    if (frames_.empty()) return std::nullopt;
    return frames_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<DecodedFrame> frames_;
  std::atomic<std::size_t> count_{0};
};

class MediaPair {
 public:
  // Rewrites the offer on its way to the viewer (a browser's choices can be imitated so).
  std::function<std::string(std::string)> offer_filter;

  explicit MediaPair(std::vector<std::string> local_addresses = {"127.0.0.1"})
      : engine_(GstMediaOptions{std::move(local_addresses), true}) {}

  // Closing in the destructor stops both sessions before any member is destroyed.
  ~MediaPair() { close(); }

  void close() {
    if (host.session) host.session->close();
    if (viewer.session) viewer.session->close();
  }

  bool create() {
    host.session = engine_.createSession(MediaConfiguration{true, {}, false});
    viewer.session = engine_.createSession(MediaConfiguration{false, {}, false});
    if (!host.session || !viewer.session) return false;
    // Observers are installed before the track and channel are added.
    observe(host, viewer);
    observe(viewer, host);
    host.session->addScreenTrack();
    // The host creates the channel before any offer, so the offer carries the application section;
    // the viewer gets its channel through on_data_channel.
    host.channel = host.session->createDataChannel("kestrelvane-control-v1");
    if (!host.channel) return false;
    handleChannel(host);
    return true;
  }

  // Offer, answer and candidates, as the peer runs them. Returns when both answers are set.
  bool negotiate(double seconds = 20) {
    // Status is shared so posted callbacks that run after a timed-out negotiate still have
    // something to write to.
    auto status = std::make_shared<Status>();
    host.session->createOffer([this, status](std::optional<SessionDescription> offer, std::optional<std::string> error) {
      loop.post([this, offer, error, status] {
        if (!offer || error) {
          status->failed = true;
          return;
        }
        applyOffer(*offer, status);
      });
    });
    // Returns false on timeout or when any step reported an error.
    return runUntil(loop, [&] { return status->done || status->failed; }, seconds) && !status->failed;
  }

  bool connect(double seconds = 20) {
    // Negotiation and the wait for ICE on both ends each get their own `seconds`.
    return negotiate(seconds) && runUntil(loop, [&] { return host.iceUp() && viewer.iceUp(); }, seconds);
  }

  bool openChannels(double seconds = 20) {
    return runUntil(
        loop,
        [&] {
          return host.channel && viewer.channel && host.channel->readyState() == DataChannelState::open &&
                 viewer.channel->readyState() == DataChannelState::open;
        },
        seconds);
  }

  std::shared_ptr<FrameCollector> collectFrames() {
    auto collector = std::make_shared<FrameCollector>();
    // A brief run of the loop picks up a track already posted. Storing collector_ lets a track
    // that arrives later get the renderer in on_remote_video_track.
    runUntil(loop, [&] { return viewer.remote_track != nullptr; }, 0.01);
    collector_ = collector;
    if (viewer.remote_track) viewer.remote_track->addRenderer(collector);
    return collector;
  }

  // Pushes frames every `interval_ms` of real time until `done` or the time runs out.
  bool pushUntil(const std::function<bool()>& done, int width = 640, int height = 360, double seconds = 20,
                 int interval_ms = 16) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    int index = 0;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      // Timestamps are nanoseconds since the first push, and each frame's index gives its block a
      // new level.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
      host.session->pushFrame(patternFrame(width, height, index++), ns);
      loop.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return true;
  }

  platform::ManualRunLoop loop;
  Side host;
  Side viewer;

 private:
  // Each callback captures references to Sides of this pair and only posts to the loop, so the
  // pair must outlive the loop's pending work.
  void observe(Side& side, Side& other) {
    MediaSessionObserver observer;
    observer.on_ice_connection_state = [this, &side](IceConnectionState state) {
      loop.post([&side, state] { side.ice_states.push_back(state); });
    };
    observer.on_ice_candidate = [this, &side, &other](IceCandidate candidate) {
      loop.post([&side, &other, candidate] {
        side.local_candidates.push_back(candidate);
        // Trickled candidates go straight in once the other end has its remote description; before
        // that they wait in pending_remote.
        if (other.has_remote_description) {
          other.session->addIceCandidate(candidate);
        } else {
          other.pending_remote.push_back(candidate);
        }
      });
    };
    observer.on_data_channel = [this, &side](std::shared_ptr<MediaDataChannel> channel) {
      loop.post([this, &side, channel] {
        // A channel that arrives while the side already has one is closed, so the host, whose
        // channel is set in create, closes any it receives.
        if (side.channel) {
          channel->close();
          return;
        }
        side.channel = channel;
        handleChannel(side);
      });
    };
    observer.on_remote_video_track = [this, &side](std::shared_ptr<VideoTrack> track) {
      loop.post([this, &side, track] {
        side.remote_track = track;
        if (collector_) track->addRenderer(collector_);
      });
    };
    observer.on_picture_lost = [this, &side] {
      loop.post([&side] {
        if (side.on_picture_lost) side.on_picture_lost();
      });
    };
    side.session->setObserver(std::move(observer));
  }

  void handleChannel(Side& side) {
    MediaDataChannel::Handlers handlers;
    handlers.on_message = [this, &side](Bytes message) {
      // The message becomes text on the calling thread, before the post.
      loop.post([&side, text = textOf(message)] { side.messages.push_back(text); });
    };
    auto channel = side.channel;
    handlers.on_state_change = [this, &side, channel] {
      // The state is read when it changes rather than when the loop runs, so each transition is
      // recorded as it was.
      const auto state = channel->readyState();
      loop.post([&side, state] { side.channel_states.push_back(state); });
    };
    side.channel->setHandlers(std::move(handlers));
  }

  // Runs on the loop right after a remote description succeeds; candidates are posted to the same
  // loop, so none can slip between the flag and the flush.
  static void flush(Side& side) {
    side.has_remote_description = true;
    for (const auto& candidate : side.pending_remote) side.session->addIceCandidate(candidate);
    side.pending_remote.clear();
  }

  struct Status {
    bool done = false;
    bool failed = false;
  };

  // Host local offer, then the filtered copy as viewer remote, then flush viewer, then the answer.
  // last_local keeps the unfiltered offer, because the filter applies only to what the viewer is
  // sent.
  void applyOffer(SessionDescription offer, const std::shared_ptr<Status>& status) {
    host.session->setLocalDescription(offer, [this, offer, status](std::optional<std::string> error) {
      loop.post([this, offer, error, status] {
        if (error) {
          status->failed = true;
          return;
        }
        host.last_local = offer;
        SessionDescription sent = offer;
        if (offer_filter) sent.sdp = offer_filter(sent.sdp);
        viewer.session->setRemoteDescription(sent, [this, status](std::optional<std::string> remote_error) {
          loop.post([this, remote_error, status] {
            if (remote_error) {
              status->failed = true;
              return;
            }
            flush(viewer);
            makeAnswer(status);
          });
        });
      });
    });
  }

  // Viewer answer, then viewer local, then host remote, then flush host, then done. Each callback
  // reposts to the loop, so every step and every Status write happens on the test thread.
  void makeAnswer(const std::shared_ptr<Status>& status) {
    viewer.session->createAnswer([this, status](std::optional<SessionDescription> answer,
                                                        std::optional<std::string> error) {
      loop.post([this, answer, error, status] {
        if (!answer || error) {
          status->failed = true;
          return;
        }
        viewer.session->setLocalDescription(*answer, [this, answer, status](std::optional<std::string> local_error) {
          loop.post([this, answer, local_error, status] {
            if (local_error) {
              status->failed = true;
              return;
            }
            viewer.last_local = answer;
            host.session->setRemoteDescription(*answer, [this, status](std::optional<std::string> answer_error) {
              loop.post([this, answer_error, status] {
                if (answer_error) {
                  status->failed = true;
                  return;
                }
                flush(host);
                status->done = true;
              });
            });
          });
        });
      });
    });
  }

  GstMediaEngine engine_;
  // Set once collectFrames has run; tracks that arrive later are given this renderer.
  std::shared_ptr<FrameCollector> collector_;
};

}  // namespace kv::peer::media_testing
