#include "platform/web_auth_session_linux.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/log.h"
#include "platform/termination_signals.h"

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
    : loop_(loop), opener_(opener.empty() ? defaultOpener() : std::move(opener)), openers_(std::make_unique<QObject>()) {}

// An opener still running then (one waiting for its browser) is ended, unheard (the holder of
// the connections goes first); the browser it started is a process of its own and stays.
WebAuthenticatorLinux::~WebAuthenticatorLinux() = default;

std::unique_ptr<WebAuthSession> WebAuthenticatorLinux::start(const std::string& url, const std::string& callback_scheme,
                                                             Completion completion) {
  auto* process = new QProcess(openers_.get());
  process->setProgram(QString::fromStdString(opener_));
  process->setArguments(QStringList{QString::fromStdString(url)});
  // What the opener says (xdg-open's reason for failing, say) goes where ours goes.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  // The browser it starts must be able to end by the signals this program holds.
  process->setChildProcessModifier(releaseTerminationSignals);
  process->start();
  // Returns as soon as the program has been executed (or could not be).
  if (!process->waitForStarted()) {
    logWarning("sign-in", "cannot start \"{}\" to open the sign-in page: {}", opener_, process->errorString().toStdString());
    delete process;
    return nullptr;
  }
  const std::uint64_t started = ++sessions_started_;
  QObject::connect(process, &QProcess::finished, openers_.get(), [this, process, started](int status, QProcess::ExitStatus how) {
    process->deleteLater();
    if (how == QProcess::NormalExit && status == 0) return;
    openerFailed(started, how == QProcess::NormalExit ? "it ended with status " + std::to_string(status)
                                                      : "it ended abnormally (" + process->errorString().toStdString() + ")");
  });
  std::shared_ptr<WaitingWebAuthSession::Waiting> replaced;
  auto handle = waiting_.replace({urlScheme(callback_scheme + ":"), std::move(completion)}, replaced);
  // The page that waited so far is given up: its flow ends as cancelled.
  if (replaced && replaced->completion) {
    loop_.post([done = std::move(replaced->completion)] { done(std::nullopt, WebAuthSessionError::cancelled_login); });
  }
  return handle;
}

void WebAuthenticatorLinux::openerFailed(std::uint64_t started, const std::string& cause) {
  logWarning("sign-in", "\"{}\" did not open the sign-in page: {}", opener_, cause);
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
