#pragma once

// The web sign-in page on a Linux desktop: the authorization URL opens in the user's browser,
// and the callback comes back the way desktops hand custom-scheme URLs to programs: the
// browser starts the x-scheme-handler registered for the scheme (scripts/register-url-handler),
// which is `kestrelvane --open-url URL`; that instance hands the URL to the running one over
// the hand-over socket (url_handover.h), whose owner passes it to deliver().
//
// The page opens in the browser through BrowserOpener (browser_opener.h). An opener that
// cannot be started refuses the session; one that ends with a failure (xdg-open finding no
// browser, a browser that does not start) ends the session it started as `could_not_open`,
// with the cause logged, while that session still waits. A browser cannot tell us that the user
// closed the page, so a session here otherwise ends with its callback, or as cancelled when
// another session replaces it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/run_loop.h"
#include "platform/web_auth_session.h"

namespace kv::platform {

class BrowserOpener;

class WebAuthenticatorLinux : public WebAuthenticator {
 public:
  // `opener`: the program that opens a URL; empty for KV_URL_OPENER, else xdg-open.
  explicit WebAuthenticatorLinux(RunLoop& loop, std::string opener = {});
  ~WebAuthenticatorLinux() override;

  std::unique_ptr<WebAuthSession> start(const std::string& url, const std::string& callback_scheme,
                                        Completion completion) override;

  // A URL handed to this program. The waiting session takes it when the scheme is its own;
  // otherwise (or with none waiting) it is dropped. True when a session took it.
  bool deliver(const std::string& url);

  const std::string& opener() const;

 private:
  // The opener started for session `started` has ended with a failure, told in `cause`.
  void openerFailed(std::uint64_t started, const std::string& cause);

  RunLoop& loop_;
  WaitingWebAuthSession waiting_;
  std::uint64_t sessions_started_ = 0;
  // Declared last: it goes first, and an opener still running is heard no more.
  std::unique_ptr<BrowserOpener> browser_;
};

}  // namespace kv::platform
