#pragma once

// What the program checks at start-up, before anything else opens the display or its data, so
// that a start that cannot work ends with one sentence naming what failed and what to do,
// instead of an abort inside the toolkit or a vague sharing error at every later start.
// Nothing here changes what is stored: a damaged key or folder is reported, never replaced.

#include <optional>
#include <string>

namespace kv::platform {
class SecretStore;
}

namespace kv::shell {

// Whether the X display (empty: the DISPLAY variable) accepts a connection. Made before the
// toolkit connects, since the toolkit ends the process when it cannot.
std::optional<std::string> displayProblem(const std::string& display_name);

// Whether the X display offers what screen capture needs (MIT-SHM, DAMAGE).
std::optional<std::string> captureExtensionProblem(const std::string& display_name);

// Whether this device's identity key can be read (or, when there is none yet, whether its
// folder can take one), for a store of files. `store` is the store the host keeps its secrets
// in; any other store (a desktop keyring, which may ask for its password first) is not asked
// here: the peer reads the key off the main thread and logs what is wrong with it.
std::optional<std::string> identityProblem(platform::SecretStore& store);

// Why no port for local connections can be opened on this machine's local IPv4 `address`
// (what the pairing listener asks the system for: any free port); nothing when one opens.
// Names the address, the system's reason and the range the system hands ports out from.
std::optional<std::string> listeningPortProblem(const std::string& address);

}  // namespace kv::shell
