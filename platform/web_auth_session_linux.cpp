#include "platform/web_auth_session_linux.h"

#include <cctype>
#include <utility>

#include "platform/browser_opener.h"
#include "platform/log.h"

namespace kv::platform {

std::string urlScheme(const std::string& url) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string scheme;
  for (const char c : url) {
    if (c == ':') return scheme;
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(u));
  }
  return {};
}

WebAuthenticatorLinux::WebAuthenticatorLinux(RunLoop& loop, std::string opener)
    : loop_(loop), browser_(std::make_unique<BrowserOpener>(std::move(opener))) {}

// An opener still running then (one waiting for its browser) is no longer heard; the browser it
// started is a process of its own and stays.
WebAuthenticatorLinux::~WebAuthenticatorLinux() = default;

const std::string& WebAuthenticatorLinux::opener() const { return browser_->opener(); }

std::unique_ptr<WebAuthSession> WebAuthenticatorLinux::start(const std::string& url, const std::string& callback_scheme,
                                                             Completion completion) {
  const std::uint64_t started = sessions_started_ + 1;
  std::string error;
  if (!browser_->open(url, [this, started](const std::string& cause) { openerFailed(started, cause); }, error)) {
    logWarning("sign-in", "cannot start \"{}\" to open the sign-in page: {}", opener(), error);
    return nullptr;
  }
  sessions_started_ = started;
  std::shared_ptr<WaitingWebAuthSession::Waiting> replaced;
  auto handle = waiting_.replace({urlScheme(callback_scheme + ":"), std::move(completion)}, replaced);
  // The page that waited so far is given up: its flow ends as cancelled.
  if (replaced && replaced->completion) {
    loop_.post([done = std::move(replaced->completion)] { done(std::nullopt, WebAuthSessionError::cancelled_login); });
  }
  return handle;
}

void WebAuthenticatorLinux::openerFailed(std::uint64_t started, const std::string& cause) {
  logWarning("sign-in", "\"{}\" did not open the sign-in page: {}", opener(), cause);
  // Only the session this opener started, and only while it waits, ends here.
  if (started != sessions_started_ || !waiting_.current()) return;
  auto failed = waiting_.take();
  loop_.post([done = std::move(failed->completion)] {
    if (done) done(std::nullopt, WebAuthSessionError::could_not_open);
  });
}

bool WebAuthenticatorLinux::deliver(const std::string& url) {
  const auto* waiting = waiting_.current();
  if (!waiting || waiting->callback_scheme.empty() || urlScheme(url) != waiting->callback_scheme) {
    logWarning("sign-in", "dropped a callback URL that no sign-in waits for");
    return false;
  }
  auto finished = waiting_.take();
  loop_.post([done = std::move(finished->completion), url] {
    if (done) done(url, WebAuthSessionError::failed);
  });
  return true;
}

}  // namespace kv::platform
