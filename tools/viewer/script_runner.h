#pragma once

// Runs an input script (viewer_script.h) against a viewing session, one command after the
// other: a command waits until the session can do it (input needs a connected session with
// the host's geometry, wait-frames its count of frames), "sleep" waits on the loop's clock,
// "save" until the frame is written. Commands can be appended while it runs (a script read
// from standard input line by line).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "tools/viewer/viewer_script.h"
#include "tools/viewer/viewer_session.h"

namespace kv::viewer {

class ScriptRunner : public std::enable_shared_from_this<ScriptRunner> {
 public:
  static std::shared_ptr<ScriptRunner> create(platform::RunLoop& loop, std::shared_ptr<ViewerSession> session);

  // Raised on the loop when "quit" is reached (after stopping the session).
  std::function<void()> on_quit;

  void append(const ScriptCommand& command);
  // No more commands will be appended.
  void close();
  // "quit" ran, or every command ran and close() was called.
  bool isDone() const { return quit_run_ || (closed_ && next_ == commands_.size() && !waiting_); }
  std::size_t commandsRun() const { return next_; }

  // Tries the current command again; the owner calls it whenever the session changed.
  void poke();

 private:
  ScriptRunner(platform::RunLoop& loop, std::shared_ptr<ViewerSession> session)
      : loop_(loop), session_(std::move(session)) {}
  // Runs the current command if it can; true when it completed (or failed for good).
  bool tryRun(const ScriptCommand& command);

  platform::RunLoop& loop_;
  std::shared_ptr<ViewerSession> session_;
  std::vector<ScriptCommand> commands_;
  std::size_t next_ = 0;
  bool closed_ = false;
  bool waiting_ = false;  // a sleep or a save is under way
  bool running_ = false;
  bool quit_run_ = false;
  platform::ScheduledTask sleep_task_;
};

}  // namespace kv::viewer
