// The host's start against a real GNOME Keyring in a private session bus
// (tests/with-keyring.sh --bare): the account service and this device's identity key read
// through the keyring on the secrets queue, as the host reads them, with the keyring's password
// prompts answered by the test through the mock prompter that the suite starts. A test program
// run outside that session skips its cases.

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "platform/fake_defaults.h"
#include "platform/manual_run_loop.h"
#include "platform/secret_store_libsecret.h"
#include "platform/worker_queue.h"
#include "testing/keyring_prompter.h"
#include "transport/backend/account_service.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"

namespace kv::backend {

class KeyringAccountTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* session = std::getenv("KV_TEST_KEYRING_SESSION");
    if (!session || std::string(session) != "bare") return;
    std::string failure;
    prompter = test_support::KeyringPrompter::start(failure).release();
    if (!prompter) ADD_FAILURE() << failure;
  }
  static void TearDownTestSuite() {
    delete prompter;
    prompter = nullptr;
  }
  void SetUp() override {
    if (!prompter) GTEST_SKIP() << "needs tests/with-keyring.sh --bare";
  }

  // The account service as the host makes it at start-up: its saved session read on the queue.
  std::unique_ptr<AccountService> startAccount() {
    ServiceConfig config;
    config.service_url = "wss://service.test";
    config.identity_toolkit_url = "https://identity.test/";
    config.secure_token_url = "https://token.test/";
    AccountService::Context context{loop, defaults, store, http, sockets, config, {}};
    context.secret_work = &queue;
    return std::make_unique<AccountService>(AccountDevice::Kind::mac, "Desk", std::move(context));
  }
  // Waits for what is queued (the person answering) and runs what came back, `rounds` times
  // over (what came back may queue more).
  void settle(int rounds = 1) {
    for (int round = 0; round < rounds; ++round) {
      std::promise<void> done;
      queue.post([&done] { done.set_value(); });
      done.get_future().wait();
      loop.runPending();
    }
  }

  static inline test_support::KeyringPrompter* prompter = nullptr;

  platform::SecretStoreLibsecret store;
  platform::ManualRunLoop loop;
  platform::FakeDefaults defaults;
  FakeHttpClient http;
  FakeWebSocketFactory sockets;
  platform::SerialQueue queue{"test.secrets"};
};

}  // namespace kv::backend
