#include "tools/viewer/script_runner.h"

#include <utility>

namespace kv::viewer {

std::shared_ptr<ScriptRunner> ScriptRunner::create(platform::RunLoop& loop, std::shared_ptr<ViewerSession> session) {
  return std::shared_ptr<ScriptRunner>(new ScriptRunner(loop, std::move(session)));
}

void ScriptRunner::append(const ScriptCommand& command) {
  commands_.push_back(command);
  poke();
}

void ScriptRunner::close() { closed_ = true; }

void ScriptRunner::poke() {
  // A command may change the session, which pokes again: run the loop here only once.
  if (running_) return;
  running_ = true;
  while (!waiting_ && next_ < commands_.size() && !session_->isFinished()) {
    if (!tryRun(commands_[next_])) break;
    ++next_;
  }
  running_ = false;
}

bool ScriptRunner::tryRun(const ScriptCommand& command) {
  const std::weak_ptr<ScriptRunner> weak = weak_from_this();
  const auto resume = [weak] {
    if (const auto self = weak.lock()) {
      self->waiting_ = false;
      self->poke();
    }
  };
  switch (command.verb) {
    case ScriptVerb::lease:
      return session_->takeLease();
    case ScriptVerb::move:
      if (!session_->canSendInput()) return false;
      session_->movePointer(command.x, command.y);
      return true;
    case ScriptVerb::click:
      if (!session_->canSendInput()) return false;
      session_->click(command.x, command.y, command.button, command.click_count);
      return true;
    case ScriptVerb::key:
      return session_->pressKey(command.key_code, command.modifier_flags);
    case ScriptVerb::text:
      return session_->typeText(command.text);
    case ScriptVerb::wait_frames:
      return session_->framesDecoded() >= command.count;
    case ScriptVerb::sleep:
      waiting_ = true;
      sleep_task_ = loop_.schedule(command.seconds, [weak, resume] {
        if (const auto self = weak.lock()) {
          // Out of the timer's own call: the next command may schedule again.
          self->loop_.post(resume);
        }
      });
      return true;
    case ScriptVerb::save:
      waiting_ = true;
      session_->saveNextFrame(command.text, [weak, resume](bool) {
        if (const auto self = weak.lock()) self->loop_.post(resume);
      });
      return true;
    case ScriptVerb::display:
      return session_->requestDisplay(command.display);
    case ScriptVerb::quit:
      quit_run_ = true;
      session_->stop();
      if (on_quit) on_quit();
      return true;
  }
  return true;
}

}  // namespace kv::viewer
