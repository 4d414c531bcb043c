#pragma once

// Base of the tests that run the backend against the stand-in: a manual run loop for every
// timer, fake defaults and secret store, the product's Qt network clients trusting the
// stand-in's CA, and a tenant of the stand-in of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "transport/backend/account_service.h"
#include "transport/backend/http_client_qt.h"
#include "transport/backend/tests/standin_support.h"
#include "transport/backend/web_socket_qt.h"

namespace kv::backend::testing_support {

class StandInTest : public ::testing::Test {
 protected:
  StandInTest()
      : standin(StandIn::shared()),
        tenant(standin.newTenant()),
        config(standin.config(tenant)),
        http(standin.caFile()),
        sockets(loop, standin.caFile()) {}

  // An account service of this test's defaults and secret store (a "relaunch" makes another
  // one over the same two).
  std::unique_ptr<AccountService> makeService(AccountDevice::Kind kind = AccountDevice::Kind::mac,
                                              const std::string& name = "Studio Mac",
                                              platform::Defaults* own_defaults = nullptr,
                                              platform::SecretStore* own_secrets = nullptr) {
    return std::make_unique<AccountService>(
        kind, name,
        AccountService::Context{loop, own_defaults ? *own_defaults : defaults, own_secrets ? *own_secrets : secrets,
                                http, sockets, config, network_check});
  }

  bool pumpUntil(const std::function<bool()>& done) { return test_support::spinUntil(done, 20, &loop); }
  void pumpBriefly() { test_support::spinBriefly(30, &loop); }

  // Signs the service in with the e-mail code flow and waits until presence is online.
  void signIn(AccountService& service, const std::string& email = "person@example.com") {
    service.sendEmailCode(email);
    ASSERT_TRUE(pumpUntil([&] { return !service.is_sending_code.get(); }));
    ASSERT_TRUE(service.email_code_address.get()) << service.error_text->value_or("");
    service.verifyEmailCode("123456");
    ASSERT_TRUE(pumpUntil([&] { return !service.is_busy.get(); }));
    ASSERT_TRUE(service.user.get()) << service.error_text->value_or("");
    ASSERT_TRUE(pumpUntil([&] { return service.is_online.get(); }));
  }

  // The presence connections the stand-in holds for this tenant.
  core::Json connections() { return standin.state(loop, tenant)["presence"]["connections"]; }

  StandIn& standin;
  std::string tenant;
  ServiceConfig config;
  platform::ManualRunLoop loop;
  platform::FakeDefaults defaults;
  platform::FakeSecretStore secrets;
  HttpClientQt http;
  WebSocketFactoryQt sockets;
  AccountService::NetworkChecker network_check;
};

}  // namespace kv::backend::testing_support
