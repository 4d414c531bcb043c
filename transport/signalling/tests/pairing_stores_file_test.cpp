// The identity and the trusted viewers over the real file-backed secret store, in a private
// temporary directory: what a later launch (a new store object) sees, and two processes'
// worth of first-time creators racing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store_file.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::signalling {
namespace {

// Fixture giving each test its own fresh directory, created in SetUp and deleted with everything
// in it in TearDown, so no identity or viewer written by one test is seen by another.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-pairing-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so after success `pattern`
    // holds the created path; the fatal assert stops SetUp if the directory could not be made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(FileStoreTest, IdentityIsCreatedOnceAndReadByEveryLaterLaunch) {
  Bytes first;
  {
    // The inner scope destroys this store before the loop, so every later store object starts from
    // only what reached the directory.
    platform::SecretStoreFile store(dir_);
    first = loadOrCreateIdentityKey(store).publicKey().raw();
  }
  for (int launch = 0; launch < 3; ++launch) {
    platform::SecretStoreFile store(dir_);
    EXPECT_EQ(loadOrCreateIdentityKey(store).publicKey().raw(), first);
  }
}

TEST_F(FileStoreTest, RacingFirstTimeCreatorsEndWithOneIdentity) {
  constexpr int kCreators = 8;
  for (int round = 0; round < 5; ++round) {
    // A separate subdirectory per round means every round's creators start with no identity
    // stored.
    const auto round_dir = dir_ / std::to_string(round);
    std::vector<Bytes> keys(kCreators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i) {
      // `i` is captured by value and `keys` by reference; each thread writes only its own slot,
      // and the join below comes before any read, so no lock is needed.
      threads.emplace_back([&, i] {
        platform::SecretStoreFile store(round_dir);  // one store object per "process"
        keys[static_cast<std::size_t>(i)] = loadOrCreateIdentityKey(store).publicKey().raw();
      });
    }
    for (auto& t : threads) t.join();
    // A store opened after all threads have joined reads what finally won on disk; every creator's
    // returned key must equal it, so none came back with a key that lost the race.
    platform::SecretStoreFile store(round_dir);
    const Bytes stored = loadOrCreateIdentityKey(store).publicKey().raw();
    for (const auto& key : keys) EXPECT_EQ(key, stored) << "round " << round;
  }
}

TEST_F(FileStoreTest, TrustedViewersPersistAcrossLaunches) {
  {
    platform::SecretStoreFile store(dir_);
    TrustedViewers viewers(std::make_shared<TrustedViewers::KeychainStorage>(store));
    viewers.trust({"Ana's iPad", Bytes(32, 7)}, "uid-1", Date{100.0});
  }
  platform::SecretStoreFile store(dir_);
  TrustedViewers viewers(std::make_shared<TrustedViewers::KeychainStorage>(store));
  // Trust is bound to the pair of key and uid: the same key under "uid-2" is not trusted.
  EXPECT_TRUE(viewers.isTrusted(Bytes(32, 7), "uid-1"));
  EXPECT_FALSE(viewers.isTrusted(Bytes(32, 7), "uid-2"));
  EXPECT_EQ(viewers.viewers("uid-1"), (std::vector<TrustedViewer>{{Bytes(32, 7), "Ana's iPad", Date{100.0}}}));
}

}  // namespace
}  // namespace kv::signalling
