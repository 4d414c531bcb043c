#pragma once

// The headless host: the host session built from the product's real services on one X
// display, reporting what an interface would show as lines of text.
//
// Printed lines (through `print`, without a newline):
//   status: <the session's state line>     each time it changes
//   invitation: <URL>                      each new invitation to pair from
//   pairing request: <viewer name>         a viewer waits for approval
//   error: <text>                          a refusal or failure the session reports
//
// Commands (handleCommand, one line each; the program reads them from standard input):
//   approve | decline                      answer the waiting pairing request
//   invite                                 start hosting again (a new invitation)
//   stop                                   end the current attempt or session
//   sign-in apple | sign-in google         sign in through the browser
//   sign-out                               sign out of the account
//   delete-account                         delete the signed-in account (after signing in again)
//   deletion-code <code> | cancel-deletion answer or give up the e-mail code of a deletion
//
// Account lines:
//   account: signed in as <uid> [<e-mail>]  / account: signed out
//   account: enter the code sent to <e-mail> (deletion-code <code>)
//   account error: <text>
//
// Sign-in in the browser comes back through the hand-over socket (platform/url_handover.h):
// `kestrelvane --open-url URL`, started by the desktop for the callback schemes, passes the URL
// to this host, which gives it to the waiting sign-in.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/host_session.h"
#include "platform/defaults.h"
#include "platform/instance_lock.h"
#include "platform/published.h"
#include "platform/run_loop.h"
#include "platform/secret_store.h"
#include "platform/url_handover.h"
#include "transport/backend/service_config.h"
#include "transport/signalling/presence.h"

namespace kv::machine {
class DisplaySystem;
class PermissionProbe;
class DisplaySleepBlocker;
class LocalInputMonitor;
}  // namespace kv::machine
namespace kv::backend {
class HttpClient;
class WebSocketFactory;
}  // namespace kv::backend

namespace kv::shell {

class HostShell {
 public:
  struct Options {
    // The X display to share; empty means the DISPLAY variable.
    std::string display_name;
    backend::ServiceConfig service_config = backend::ServiceConfig::fromEnvironment();
    // When set, the listener binds this address and invitations name it (tests: 127.0.0.1);
    // otherwise every IPv4 interface and the machine's preferred address.
    std::optional<std::string> local_address;
    // Addresses ICE gathers on; empty for every interface (KV_MEDIA_LOCAL_ADDRESSES applies).
    std::vector<std::string> media_addresses;
    // Replaces the STUN network check (tests keep it off the network).
    peer::PeerServices::NetworkChecker network_check;
    // When set, used instead of the system's (tests).
    platform::SecretStore* secrets = nullptr;
    platform::Defaults* defaults = nullptr;
    signalling::Presence* presence = nullptr;
    // Route SIGTERM, SIGINT and SIGHUP to on_quit (the program; never in tests).
    bool watch_termination_signals = false;
    // Stop sharing when the desktop session is locked or left (systemd-logind on the system bus).
    bool watch_session_activity = false;
    // Where callback URLs of browser sign-in arrive; empty: nowhere (browser sign-in then
    // never returns).
    std::filesystem::path url_handover_socket = platform::urlHandoverSocketPath();
    // The program's lock of its data folder (see InstanceLock). Only its holder puts back what
    // the virtual display's journal says a run that no longer runs left on the X server;
    // without it (tests in one process) the journal is left alone.
    const platform::InstanceLock* instance_lock = nullptr;
  };

  // Opens the display's services and builds the session. Nothing, with `error` set, when the
  // display or a service it needs cannot be opened.
  static std::unique_ptr<HostShell> open(platform::RunLoop& loop, Options options,
                                         std::function<void(const std::string&)> print, std::string& error);
  // Ends the session, then lets its work queues finish (a keyring prompt still open is
  // cancelled): within the program's end once it has begun (platform::beginProcessExit), which
  // bounds the session's own queues too, else within kWorkStopSeconds. Queues still busy then
  // are named in the log and left running, with what they use: the caller goes on to its end
  // (platform::stopWorkerQueuesForExit), which ends the process without waiting for them.
  ~HostShell();
  HostShell(const HostShell&) = delete;
  HostShell& operator=(const HostShell&) = delete;

  // The time limit of the program's end, from a termination signal or the quit on.
  static constexpr double kWorkStopSeconds = 5;

  // A termination signal arrived and the session has been cleaned up: the owner quits.
  std::function<void()> on_quit;

  // Lists the displays and starts hosting.
  void start();
  // One command line (see above); false for an unknown command.
  bool handleCommand(std::string_view line);
  // The clean-up before quitting: ends the session and puts local input and pointer back.
  void shutDown();

  session::HostSession& host() { return *host_; }

 private:
  struct Services;
  HostShell(std::unique_ptr<Services> services, std::function<void(const std::string&)> print);
  void explainLocalSharingFailure();
  void subscribe();
  void subscribeAccount();
  void listenForUrls(const std::filesystem::path& socket);

  std::unique_ptr<Services> services_;
  std::function<void(const std::string&)> print_;
  std::unique_ptr<session::HostSession> host_;
  std::vector<platform::Subscription> subscriptions_;
  bool shut_down_ = false;
};

// The URL schemes through which browser sign-in returns to this program (the desktop's
// x-scheme-handler registration lists them).
std::vector<std::string> signInCallbackSchemes(const backend::ServiceConfig& config);

}  // namespace kv::shell
