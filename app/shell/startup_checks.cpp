#include "app/shell/startup_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/machine/x11_connection.h"
#include "platform/atomic_file.h"
#include "platform/secret_store_file.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/keychain.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string displayName(const std::string& display_name) {
  if (!display_name.empty()) return display_name;
  const char* variable = std::getenv("DISPLAY");
  return variable ? variable : "";
}

constexpr const char* kDataFolderAdvice =
    "Make it a folder this user can write (or set KESTRELVANE_DATA_DIR to one) and start again.";
constexpr const char* kNoSpaceAdvice =
    "Free some space on its disk (or set KESTRELVANE_DATA_DIR to a folder on another one) and start again.";
// What the first start writes there: the key and the small files beside it take a block each.
constexpr std::size_t kProbeBytes = 4096;

// Why nothing can be written under `folder`: the first part of it that exists is a file,
// refuses a new file, or has no room for one's bytes (an empty file can still be made on a
// full disk, so the probe holds as much as a key's file takes). Nothing when a file with
// contents can be made there (it is removed again).
std::optional<std::string> unwritableFolder(const fs::path& folder) {
  fs::path existing = folder;
  std::error_code error;
  while (!existing.empty() && !fs::exists(existing, error)) existing = existing.parent_path();
  if (existing.empty()) return std::nullopt;
  if (!fs::is_directory(existing, error)) {
    return "the data folder " + quoted(existing) + " is a file, not a folder. " + kDataFolderAdvice;
  }
  const fs::path probe = existing / (".kestrelvane-write-check-" + std::to_string(::getpid()));
  const int failure = platform::createFileAtomically(probe, std::string(kProbeBytes, '\0'), 0600);
  if (failure == 0) {
    (void)platform::removeFileDurably(probe);
    return std::nullopt;
  }
  if (failure == ENOSPC || failure == EDQUOT) {
    return "the data folder " + quoted(existing) + " has no space left (" + std::strerror(failure) + "). " +
           kNoSpaceAdvice;
  }
  return "the data folder " + quoted(existing) + " cannot be written (" + std::strerror(failure) + "). " +
         kDataFolderAdvice;
}

}  // namespace

std::optional<std::string> displayProblem(const std::string& display_name) {
  std::string failure;
  if (machine::X11Connection::open(display_name, &failure)) return std::nullopt;
  const std::string name = displayName(display_name);
  return "cannot open the X display \"" + name + "\": " + failure +
         ". Start the X server, or point DISPLAY (and XAUTHORITY) at one this user may use; if its client table "
         "is full, close some of its programs. scripts/run-host starts a virtual display.";
}

std::optional<std::string> captureExtensionProblem(const std::string& display_name) {
  const auto connection = machine::X11Connection::open(display_name);
  if (!connection) return displayProblem(display_name);
  std::string failure;
  for (const char* extension : {"MIT-SHM", "DAMAGE"}) {
    if (!connection->hasExtension(extension, "screen capture", &failure)) {
      return "cannot capture the X display \"" + displayName(display_name) + "\": " + failure +
             ". Start the X server with the " + extension + " extension enabled (+extension " + extension + ").";
    }
  }
  return std::nullopt;
}

std::optional<std::string> identityProblem(platform::SecretStore& store) {
  // A desktop keyring may hold the call while it asks for its password: it is read off the main
  // thread, by the peer, which names a damaged or unreadable key in the log.
  const auto* file_store = dynamic_cast<platform::SecretStoreFile*>(&store);
  if (!file_store) return std::nullopt;
  for (const bool protected_store : {true, false}) {
    signalling::SecretQuery query = signalling::identityQuery();
    query.protected_store = protected_store;
    const std::string where = quoted(file_store->itemPath(query));
    std::error_code error;
    if (fs::is_directory(file_store->itemPath(query), error)) {
      return "the identity key " + where + " is a folder, not a key. " + signalling::kNewIdentityAdvice;
    }
    const auto stored = signalling::keychainLoad(query, store);
    if (stored.data) {
      if (stored.data->size() == 32) return std::nullopt;
      return "the identity key " + where + " is damaged (" + std::to_string(stored.data->size()) +
             " bytes where a key has 32). " + signalling::kNewIdentityAdvice;
    }
    if (stored.status != platform::kSecretItemNotFound && stored.status != platform::kSecretMissingEntitlement) {
      return "the identity key " + where + " cannot be read (error " + std::to_string(stored.status) + "). " +
             signalling::kNewIdentityAdvice;
    }
  }
  // None yet: the first hosting makes one, so its folder must take a file.
  return unwritableFolder(file_store->directory());
}

std::optional<std::string> listeningPortProblem(const std::string& address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;  // any free port, as the listener asks
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    return "this machine has no usable local network address (\"" + address +
           "\"). Join a network and create an invitation again.";
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string("no socket for local connections could be made (") + std::strerror(errno) +
           "). Close programs that hold many connections and create an invitation again.";
  }
  int failure = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 1) != 0) failure = errno;
  ::close(fd);
  if (failure == 0) return std::nullopt;
  std::string range;
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  if (int low = 0, high = 0; file >> low >> high) range = " " + std::to_string(low) + "–" + std::to_string(high);
  return "no port for local connections could be opened on " + address + " (" + std::strerror(failure) +
         "): every port of the range" + range +
         " that the system hands out (net.ipv4.ip_local_port_range) is taken. Close programs that hold many "
         "connections, or widen that range, and create an invitation again.";
}

}  // namespace kv::shell
