#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kv::test_support {

// The loopback stand-in of the service back ends that the "standin" ctest fixture starts once
// for the whole run (tools/standin; its state directory is named by KV_STANDIN_STATE_DIR): where
// it answers and how to trust it. Tests that use it carry the fixture's properties and each
// works in a tenant of its own, so they may run side by side.
struct StandinFixture {
  std::string signaling_base_url;  // wss://127.0.0.1:port
  std::string https_base_url;      // https://127.0.0.1:port
  std::string ca_file;
  std::map<std::string, std::uint16_t> stun;  // reflect_a, reflect_b, shifted, silent

  // The fixture's stand-in. Throws std::runtime_error, saying so, when none runs (a test binary
  // started by hand, outside ctest).
  static const StandinFixture& shared();

  // A tenant name of its own for the calling test: `prefix`, the test's name, the process and a
  // counter.
  static std::string newTenant(const std::string& prefix = {});
};

}  // namespace kv::test_support
