#include "app/session/identity_code_reader.h"

#include <utility>

#include "platform/main_thread.h"

namespace kv::session {

IdentityCodeReader::IdentityCodeReader(platform::RunLoop& loop, Read read) : loop_(loop), read_(std::move(read)) {}

IdentityCodeReader::~IdentityCodeReader() {
  alive_.end();
  if (reading_.valid()) reading_.wait();
}

void IdentityCodeReader::get(Completion completion) {
  KV_ASSERT_MAIN_THREAD();
  if (code_) {
    loop_.post([completion = std::move(completion), code = code_] { completion(code); });
    return;
  }
  waiters_.push_back(std::move(completion));
  if (waiters_.size() > 1) return;  // a read is in flight
  auto done = alive_.whileAlive([this](const std::optional<std::string>& code) {
    code_ = code;
    for (auto& waiter : std::exchange(waiters_, {})) waiter(code);
  });
  reading_ = std::async(std::launch::async, [&loop = loop_, read = read_, done = std::move(done)]() mutable {
    loop.post([done = std::move(done), code = read()]() mutable { done(code); });
  });
}

}  // namespace kv::session
