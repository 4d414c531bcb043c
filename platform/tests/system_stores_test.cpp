// The process-wide stores pick their backend and place from the environment, once per
// process; the cases run in child processes so each choice is made fresh under its settings.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/defaults.h"
#include "platform/defaults_file.h"
#include "platform/encoding.h"
#include "platform/secret_store.h"
#include "platform/secret_store_file.h"
#include "platform/secret_store_libsecret.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

// Runs `body` in a child; true when it returned true.
bool inChild(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SystemSecretStore, FileBackendWhenForcedLivesUnderTheDataDirectory) {
  TempDir dir;
  const SecretQuery item{"dev.kestrelvane.test", "acct", true};
  ASSERT_TRUE(inChild([&] {
    ::setenv("KESTRELVANE_SECRET_BACKEND", "file", 1);
    ::setenv("KESTRELVANE_DATA_DIR", dir.path().c_str(), 1);
    return systemSecretStore().add(item, bytesOf("v")) == kSecretSuccess;
  }));
  Bytes out;
  EXPECT_EQ(SecretStoreFile(dir.path() / "secrets").copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("v"));
}

TEST(SystemSecretStore, SecretServiceWhenOneAnswers) {
  if (!std::getenv("KV_TEST_KEYRING_SESSION")) GTEST_SKIP() << "needs tests/with-keyring.sh";
  // In this process, not a child: a forked child cannot use the D-Bus connection its parent's
  // earlier cases opened. No other case here calls systemSecretStore() in-process, so the
  // choice is made now, under this environment.
  TempDir dir;
  ::unsetenv("KESTRELVANE_SECRET_BACKEND");
  ::setenv("KESTRELVANE_DATA_DIR", dir.path().c_str(), 1);
  const SecretQuery item{"dev.kestrelvane.test." + Uuid::random().text(), "acct", true};
  ASSERT_EQ(systemSecretStore().add(item, bytesOf("in the keyring")), kSecretSuccess);
  ::unsetenv("KESTRELVANE_DATA_DIR");
  Bytes out;
  EXPECT_EQ(SecretStoreLibsecret().copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("in the keyring"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets"));
}

TEST(StandardDefaults, LiveInTheConfigDirectoryAndPersist) {
  TempDir dir;
  ASSERT_TRUE(inChild([&] {
    ::setenv("KESTRELVANE_CONFIG_DIR", dir.path().c_str(), 1);
    standardDefaults().set("launches", std::int64_t{1});
    return true;
  }));
  EXPECT_EQ(DefaultsFile(dir.path() / "defaults.json").integer("launches"), 1);
  ASSERT_TRUE(inChild([&] {
    ::setenv("KESTRELVANE_CONFIG_DIR", dir.path().c_str(), 1);
    return standardDefaults().integer("launches") == 1;
  }));
}

}  // namespace
}  // namespace kv::platform
