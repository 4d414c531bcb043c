#pragma once

// IdentityCodeReader: this machine's identity code, read off the main thread, which a keyring
// prompt may hold for as long as the person takes. Callers that ask while a read is in flight
// share it; a code once read is kept and handed back at once (still from the loop, never from
// inside the call); a failed read (nothing) is tried again at the next call.
//
// Usage (on the main loop):
//
//   IdentityCodeReader reader(loop, [&secrets] { return signalling::thisDeviceIdentityCode(secrets); });
//   reader.get([](std::optional<std::string> code) { ... });
//
// Destroying it waits for the read in flight; its answer is then dropped.

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::session {

class IdentityCodeReader {
 public:
  // Reads the code; runs on a thread of its own, so it must not touch the main loop's state.
  using Read = std::function<std::optional<std::string>()>;
  using Completion = std::function<void(std::optional<std::string>)>;

  IdentityCodeReader(platform::RunLoop& loop, Read read);
  ~IdentityCodeReader();
  IdentityCodeReader(const IdentityCodeReader&) = delete;
  IdentityCodeReader& operator=(const IdentityCodeReader&) = delete;

  // `completion` runs on the main loop with the code, or nothing when it cannot be read.
  void get(Completion completion);

 private:
  platform::RunLoop& loop_;
  Read read_;
  std::optional<std::string> code_;
  // The callers waiting for the read in flight.
  std::vector<Completion> waiters_;
  // The read in flight; the destructor waits for it.
  std::future<void> reading_;
  platform::Liveness alive_;
};

}  // namespace kv::session
