// The resolver guard is in every test's own environment, whatever runs the test (ctest with or
// without a preset, scripts/test): it is loaded into this test program, names the file of
// refusals that scripts/test reads, and refuses a name elsewhere.

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kv::test_support {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LoopbackResolver, GuardsEveryTestAndRefusesANameElsewhere) {
  const char* preload = std::getenv("LD_PRELOAD");
  const std::string maps = contentsOf("/proc/self/maps");
  // Nothing is looked up unless the guard is there: without it the name below would go out.
  ASSERT_NE(maps.find("/loopback_resolver.so"), std::string::npos)
      << "the resolver guard is not loaded; LD_PRELOAD is " << (preload ? preload : "unset");
  const char* refusals = std::getenv("KV_RESOLVER_REFUSALS");
  ASSERT_NE(refusals, nullptr);
  EXPECT_EQ(fs::path(refusals), fs::path(KV_RESOLVER_REFUSALS_FILE));

  // In a child with a refusals file and a standard error of its own, so that the refusal counts
  // neither against this test's output nor against the run.
  TempDir folder;
  const fs::path own_refusals = folder.path() / "refusals.log";
  const fs::path own_stderr = folder.path() / "stderr";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err = ::open(own_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(3);
    ::setenv("KV_RESOLVER_REFUSALS", own_refusals.c_str(), 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo("updates.kestrelvane-outside.example", "443", &hints, &found);
    ::_exit(status == EAI_NONAME ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the name is not refused";
  EXPECT_NE(contentsOf(own_refusals).find("refused to resolve \"updates.kestrelvane-outside.example\""),
            std::string::npos);
  EXPECT_NE(contentsOf(own_stderr).find("loopback resolver: tests stay on this machine"), std::string::npos);
}

}  // namespace
}  // namespace kv::test_support
