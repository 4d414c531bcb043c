#include "transport/signalling/control_mailbox.h"

#include <utility>
#include <vector>

namespace kv::signalling {

std::shared_ptr<ControlMailbox> ControlMailbox::create(platform::RunLoop& main_loop) {
  return std::shared_ptr<ControlMailbox>(new ControlMailbox(main_loop));
}

void ControlMailbox::reset(Source source, MessageHandler on_message, OverflowHandler on_overflow) {
  {
    std::lock_guard guard(lock_);
    source_ = source;
    ++revision_;
    queue_.clear();
    is_scheduled_ = false;
    overflowed_ = false;
  }
  ++resets_;
  on_message_ = std::move(on_message);
  on_overflow_ = std::move(on_overflow);
}

void ControlMailbox::push(Bytes message, Source from) {
  std::uint64_t revision = 0;
  {
    std::lock_guard guard(lock_);
    if (source_ == nullptr || from != source_ || overflowed_) return;
    if (message.size() > maximum_message_bytes || !queue_.append(std::move(message))) {
      overflowed_ = true;
      queue_.clear();
    }
    if (is_scheduled_) return;
    is_scheduled_ = true;
    revision = revision_;
  }
  main_loop_.post([weak = weak_from_this(), revision] {
    if (const auto self = weak.lock()) self->drain(revision);
  });
}

void ControlMailbox::drain(std::uint64_t scheduled_revision) {
  bool overflowed = false;
  std::vector<Bytes> messages;
  {
    std::lock_guard guard(lock_);
    if (scheduled_revision != revision_) return;
    overflowed = overflowed_;
    // Hand the batch over without copying; leave the queue an equal allocation so a steady
    // stream does not reallocate on every burst.
    messages.reserve(queue_.messages.capacity());
    std::swap(messages, queue_.messages);
    queue_.byte_count = 0;
    is_scheduled_ = false;
  }
  if (overflowed) {
    if (on_overflow_) on_overflow_();
    return;
  }
  const MessageHandler handler = on_message_;
  if (!handler) return;
  // A handler may reset the mailbox (the peer tears down on a bad message); the rest of the
  // batch was pushed before that reset and must not be delivered after it.
  const std::uint64_t resets = resets_;
  for (const Bytes& message : messages) {
    if (resets_ != resets) return;
    handler(message);
  }
}

}  // namespace kv::signalling
