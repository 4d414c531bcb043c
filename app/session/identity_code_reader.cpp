#include "app/session/identity_code_reader.h"

#include <utility>

#include "platform/main_thread.h"
#include "platform/off_loop.h"

namespace kv::session {

IdentityCodeReader::IdentityCodeReader(platform::RunLoop& loop, Read read) : loop_(loop), read_(std::move(read)) {}

IdentityCodeReader::~IdentityCodeReader() { alive_.end(); }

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
  platform::runOffLoop(&reader_, loop_, read_, std::move(done));
}

}  // namespace kv::session
