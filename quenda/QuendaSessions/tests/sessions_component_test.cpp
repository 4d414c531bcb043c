// The sessions component as the default app's container creates it.

#include <cstdlib>

#include <gtest/gtest.h>

#include "quenda/QuendaSessions/sessions.h"
#include "quenda/QuendaSessions/sessions_dependencies.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

TEST(SessionsComponent, ConfiguringTheDefaultAppCreatesItEagerly) {
  testing::TempDir caches;
  // The shared event store and every service address stay inside this test.
  setenv("XDG_CACHE_HOME", caches.path().c_str(), 1);
  setenv("QUENDA_LOG_UPLOAD_URL", "https://127.0.0.1:1", 1);
  setenv("QUENDA_SETTINGS_URL", "https://127.0.0.1:1", 1);
  testing::TestHost host;
  QNDHostInfo info = host.info();
  info.endpoints.installations_base_url = "https://127.0.0.1:1";
  host.install(info);

  SessionsDependencies::removeAllForTesting();
  Sessions::registerLibrary();
  QNDOptions options("1:123456789012:ios:0a1b2c3d4e5f6a7b", "123456789012");
  options.setAPIKey("AIzaTestKey-0123456789_abcdefghijklmnop");
  options.setProjectID("kestrelvane-test");
  ASSERT_EQ(QNDApp::configureWithOptions(options), std::nullopt);
  std::shared_ptr<QNDApp> app = QNDApp::defaultApp();
  ASSERT_TRUE(app);
  std::shared_ptr<QNDSessionsProvider> provider = app->container().instanceFor<QNDSessionsProvider>();
  ASSERT_TRUE(provider);
  // Cached: the same component on every lookup, its first session already started.
  EXPECT_EQ(app->container().instanceFor<QNDSessionsProvider>(), provider);
  auto* sessions = dynamic_cast<Sessions*>(provider.get());
  ASSERT_NE(sessions, nullptr);
  ASSERT_TRUE(sessions->generator().currentSession());
  EXPECT_EQ(sessions->generator().currentSession()->sessionIndex, 0);
  // Nobody declared itself a subscriber, so no event is ever sent.
  EXPECT_TRUE(sessions->state().expectedSubscribers().empty());
  EXPECT_TRUE(host.log().contains(
      "Sessions SDK did not have any dependent SDKs register as dependencies. Events will not be sent."));
  EXPECT_TRUE(QNDApp::quendaUserAgent().find("qnd-ses/") != std::string::npos) << QNDApp::quendaUserAgent();
  EXPECT_TRUE(waitForPromises(30));
  QNDApp::resetApps();
}

}  // namespace
}  // namespace kv::quenda
