#include "platform/web_auth_session_linux.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

namespace {

std::string defaultOpener() {
  const char* chosen = std::getenv("KV_URL_OPENER");
  return chosen && *chosen ? std::string(chosen) : std::string("xdg-open");
}

}  // namespace

WebAuthenticatorLinux::WebAuthenticatorLinux(RunLoop& loop, std::string opener)
    : loop_(loop), opener_(opener.empty() ? defaultOpener() : std::move(opener)) {}

WebAuthenticatorLinux::~WebAuthenticatorLinux() = default;

std::unique_ptr<WebAuthSession> WebAuthenticatorLinux::start(const std::string& url, const std::string& callback_scheme,
                                                             Completion completion) {
  if (!QProcess::startDetached(QString::fromStdString(opener_), QStringList{QString::fromStdString(url)})) {
    std::fprintf(stderr, "kestrelvane: cannot start \"%s\" to open the sign-in page\n", opener_.c_str());
    return nullptr;
  }
  std::shared_ptr<WaitingWebAuthSession::Waiting> replaced;
  auto handle = waiting_.replace({urlScheme(callback_scheme + ":"), std::move(completion)}, replaced);
  // The page that waited so far is given up: its flow ends as cancelled.
  if (replaced && replaced->completion) {
    loop_.post([done = std::move(replaced->completion)] { done(std::nullopt, WebAuthSessionError::cancelled_login); });
  }
  return handle;
}

bool WebAuthenticatorLinux::deliver(const std::string& url) {
  const auto* waiting = waiting_.current();
  if (!waiting || waiting->callback_scheme.empty() || urlScheme(url) != waiting->callback_scheme) {
    std::fprintf(stderr, "kestrelvane: dropped a callback URL that no sign-in waits for\n");
    return false;
  }
  auto finished = waiting_.take();
  loop_.post([done = std::move(finished->completion), url] {
    if (done) done(url, WebAuthSessionError::failed);
  });
  return true;
}

}  // namespace kv::platform
