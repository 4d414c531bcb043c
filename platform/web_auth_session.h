#pragma once

// A web sign-in page shown to the user, and the callback URL it ends with.
//
// start() shows `url` (an identity provider's authorization page) to the user and waits for the
// page to send the user back to a URL of `callback_scheme`. Exactly one of these then happens,
// on the main thread and never inside start():
//   - the callback URL arrives: the completion gets it;
//   - the user gives up (closes the page, or another session replaces this one): the completion
//     gets no URL and `cancelled_login`;
//   - the page turns out not to show after all (the browser gave up before showing it): no URL
//     and `could_not_open`;
//   - anything else goes wrong: no URL and `failed`.
// start() answers nothing (and the completion never runs) when the page cannot be shown at all.
// Destroying the returned handle abandons the session: its completion never runs.
//
// At most one session waits at a time: starting a new one ends the waiting one as cancelled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kv::platform {

enum class WebAuthSessionError {
  cancelled_login,  // the user closed the page or gave up
  could_not_open,   // the page never showed: what should have shown it failed after start()
  failed,
};

class WebAuthSession {
 public:
  virtual ~WebAuthSession() = default;
};

class WebAuthenticator {
 public:
  using Completion = std::function<void(std::optional<std::string> callback_url, WebAuthSessionError error)>;

  virtual ~WebAuthenticator() = default;

  [[nodiscard]] virtual std::unique_ptr<WebAuthSession> start(const std::string& url, const std::string& callback_scheme,
                                                              Completion completion) = 0;
};

// The one session an authenticator keeps waiting. The handles it gives out share the slot, so
// that dropping a handle abandons its own session only, and a handle that outlives the
// authenticator does nothing.
class WaitingWebAuthSession {
 public:
  struct Waiting {
    std::string callback_scheme;
    WebAuthenticator::Completion completion;
  };

  // Makes `waiting` the session that waits and returns its handle; `replaced` receives the one
  // that waited before, if any, for the caller to end.
  std::unique_ptr<WebAuthSession> replace(Waiting waiting, std::shared_ptr<Waiting>& replaced) {
    replaced = std::exchange(*slot_, std::make_shared<Waiting>(std::move(waiting)));
    return std::make_unique<Handle>(*slot_, slot_);
  }
  // Takes the waiting session out; nothing when none waits.
  std::shared_ptr<Waiting> take() { return std::exchange(*slot_, nullptr); }
  const Waiting* current() const { return slot_->get(); }

 private:
  class Handle : public WebAuthSession {
   public:
    Handle(std::weak_ptr<Waiting> waiting, std::weak_ptr<std::shared_ptr<Waiting>> slot)
        : waiting_(std::move(waiting)), slot_(std::move(slot)) {}
    ~Handle() override {
      const auto waiting = waiting_.lock();
      const auto slot = slot_.lock();
      if (waiting && slot && *slot == waiting) slot->reset();
    }

   private:
    std::weak_ptr<Waiting> waiting_;
    std::weak_ptr<std::shared_ptr<Waiting>> slot_;
  };

  std::shared_ptr<std::shared_ptr<Waiting>> slot_ = std::make_shared<std::shared_ptr<Waiting>>();
};

// The scheme of a URL ("kestrelvane-signin" of "kestrelvane-signin://apple?..."), lower-cased;
// empty when the text does not begin with a scheme.
std::string urlScheme(const std::string& url);

}  // namespace kv::platform
