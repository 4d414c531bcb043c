#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace kv::test_support {

// The loopback stand-in of the service back ends that the "standin" ctest fixture starts once
// for each ctest run (tools/standin): where it answers and how to trust it. Each run of a build
// has its own, in its own folder below KV_STANDIN_RUNS_DIR (found through the ctest process that
// runs the test), so runs side by side never meet; a program run outside ctest names its
// stand-in's folder in KV_STANDIN_STATE_DIR instead. Tests that use it carry the fixture's
// properties and each works in a tenant of its own, so they may run side by side.
struct StandinFixture {
  std::string signaling_base_url;  // wss://127.0.0.1:port
  std::string https_base_url;      // https://127.0.0.1:port
  std::string ca_file;
  std::map<std::string, std::uint16_t> stun;  // reflect_a, reflect_b, shifted, silent
  pid_t pid = 0;                              // the stand-in's process

  // The fixture's stand-in. Throws std::runtime_error, saying so, when none runs (a test binary
  // started by hand, outside ctest).
  static const StandinFixture& shared();

  // A tenant name of its own for the calling test: `prefix`, the test's name, the process and a
  // counter.
  static std::string newTenant(const std::string& prefix = {});
};

// When a process started: field 22 of /proc/PID/stat (clock ticks after boot), which with its id
// tells it from any other; nullopt when there is no such process.
std::optional<unsigned long long> processStartTime(pid_t pid);

// A stand-in of this process's own, for a program that runs outside ctest's fixture (a
// benchmark): a child in a fresh folder, with KV_STANDIN_STATE_DIR pointed at that folder for
// StandinFixture::shared(). It ends with this object, or with the process however that ends:
// exit() from a broken X connection, a crash, a kill (the child is told by SIGTERM when its
// parent goes, and the folder goes with the process's exit or with the next test process's
// TempDir). Made on the thread that outlives it (the main thread): the child is told when the
// thread that started it ends.
class PrivateStandin {
 public:
  // Starts `python` `script` (tools/standin/standin.py) and waits until it serves. Throws
  // std::runtime_error, with the stand-in's log, when it does not.
  PrivateStandin(const std::string& python, const std::string& script);
  ~PrivateStandin();
  PrivateStandin(const PrivateStandin&) = delete;
  PrivateStandin& operator=(const PrivateStandin&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
  pid_t pid_ = -1;
};

}  // namespace kv::test_support
