#pragma once

// Hands a URL from a second start of the program to the instance that already runs, over a
// local socket that only this user can reach.
//
// The socket lives in the user's runtime directory ($XDG_RUNTIME_DIR/kestrelvane/, else
// /tmp/kestrelvane-<uid>/), in a folder of mode 0700 with the socket itself 0600. The server
// also checks every caller's credentials (SO_PEERCRED) and serves only its own user.
//
// One message a connection: "open-url " + URL + "\n" (at most 8 KiB). The server answers
// "ok\n" and passes the URL on; anything else (another user, a malformed or oversized message, a
// URL without a scheme or with control characters) is logged, answered "refused\n" when the
// caller is ours, and dropped; the server keeps serving.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kv::platform {

inline constexpr std::size_t kMaxUrlHandoverMessage = 8 * 1024;

// This user's hand-over socket.
std::filesystem::path urlHandoverSocketPath();

class UrlHandoverServer {
 public:
  using Receiver = std::function<void(const std::string& url)>;

  // Listens at `path` (its folder made 0700 when missing) for callers of `allowed_uid` (tests
  // choose another to see a stranger refused). A stale socket left by a dead instance is
  // replaced; a live instance already listening there keeps it: nothing, with `error` set.
  // URLs reach `receiver` on the thread of the Qt event loop.
  static std::unique_ptr<UrlHandoverServer> listen(const std::filesystem::path& path, Receiver receiver,
                                                   std::string& error, uid_t allowed_uid = ::geteuid());
  ~UrlHandoverServer();
  UrlHandoverServer(const UrlHandoverServer&) = delete;
  UrlHandoverServer& operator=(const UrlHandoverServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  explicit UrlHandoverServer(std::unique_ptr<Impl> impl, std::filesystem::path path);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

// Hands `url` to the instance listening at `path` and waits up to `timeout_ms` for its answer.
// False, with `error` set, when nothing listens there or it refused the URL.
bool handOverUrl(const std::filesystem::path& path, const std::string& url, std::string& error, int timeout_ms = 5000);

}  // namespace kv::platform
