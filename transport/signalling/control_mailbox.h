#pragma once

// The hand-off of control-channel messages from the media library's thread to the main thread.
//
// Messages pushed from the bound channel are delivered on the main loop, in arrival order, in
// batches: a burst costs one posted drain. The mailbox never grows past its bounds (256
// messages, 262,144 bytes, 32,768 bytes per message). Passing one empties it, refuses every
// later message until the next reset, and reports the overflow once; nothing queued with the
// overflow is delivered.
//
// Messages from any other channel, pushed while unbound, or pushed before the last reset are
// never delivered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/bytes.h"
#include "platform/run_loop.h"
#include "transport/signalling/bounded_control_queue.h"

namespace kv::signalling {

class ControlMailbox : public std::enable_shared_from_this<ControlMailbox> {
 public:
  static constexpr std::size_t maximum_message_bytes = 32'768;

  // Identifies a channel; only its identity is used, it is never dereferenced.
  using Source = const void*;
  using MessageHandler = std::function<void(const Bytes&)>;
  using OverflowHandler = std::function<void()>;

  // Drains run on `main_loop`, which must outlive every drain it has been handed.
  static std::shared_ptr<ControlMailbox> create(platform::RunLoop& main_loop);

  // Main thread. Binds the mailbox to `source` (nullptr: to none), drops everything queued,
  // invalidates drains already posted and clears the overflow; then installs the handlers.
  void reset(Source source, MessageHandler on_message, OverflowHandler on_overflow);

  // Any thread. Never blocks beyond the lock and never calls out while holding it.
  void push(Bytes message, Source from);

 private:
  explicit ControlMailbox(platform::RunLoop& main_loop) : main_loop_(main_loop) {}
  void drain(std::uint64_t scheduled_revision);

  platform::RunLoop& main_loop_;

  std::mutex lock_;
  BoundedControlQueue queue_;        // guarded by lock_
  Source source_ = nullptr;          // guarded by lock_
  std::uint64_t revision_ = 0;       // guarded by lock_; wraps
  bool is_scheduled_ = false;        // guarded by lock_
  bool overflowed_ = false;          // guarded by lock_; sticky until reset

  // Written by reset and read by drains, both on the main thread.
  MessageHandler on_message_;
  OverflowHandler on_overflow_;
  std::uint64_t resets_ = 0;  // main thread only
};

}  // namespace kv::signalling
