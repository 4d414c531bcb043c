#pragma once

// Reaching the loopback stand-in from the backend tests.
//
// One stand-in serves every test of the run (the "standin" ctest fixture, see
// testing/standin_fixture.h). Each test takes its own tenant, so tests running side by side
// never see each other's users, scripts or records.

#include <functional>
#include <memory>
#include <string>

#include "core/wire_json.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/http_client_qt.h"
#include "transport/backend/service_config.h"

namespace kv::backend::testing_support {

class StandIn {
 public:
  // The process's stand-in (started on first use when no shared one is named).
  static StandIn& shared();

  // A fresh tenant: the stand-in's state for one test.
  std::string newTenant() const;

  // Base URLs of the tenant: service (wss), identity toolkit and secure token (https), and the
  // stand-in's CA file.
  ServiceConfig config(const std::string& tenant) const;
  // A configuration whose every host refuses connections (nothing listens there).
  ServiceConfig unreachableConfig() const;

  const std::string& caFile() const { return ca_file_; }
  const std::string& httpsBase() const { return https_base_; }

  // Control calls for the tenant; each pumps `loop` while it waits. Fails the test on error.
  core::Json state(platform::ManualRunLoop& loop, const std::string& tenant);
  void script(platform::ManualRunLoop& loop, const std::string& tenant, const core::Json& answer);
  // Scripts `path` to close the connection unanswered, often enough that the HTTP client's own
  // retries of a dropped request fail too; clearScripts() ends it.
  void scriptDrops(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path);
  void clearScripts(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path);
  void settings(platform::ManualRunLoop& loop, const std::string& tenant, const core::Json& settings);
  void revokeRefreshTokens(platform::ManualRunLoop& loop, const std::string& tenant);
  int presenceSend(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& text,
                   const std::string& device = {});
  int presenceClose(platform::ManualRunLoop& loop, const std::string& tenant, int code, const std::string& device = {});

  // An identity token as Apple's native sign-in hands it over, for the tenant's Apple user, with
  // `nonce_hash` signed into it.
  std::string appleIdentityToken(platform::ManualRunLoop& loop, const std::string& tenant,
                                 const std::string& nonce_hash);

  // The requests the tenant received at one path ("v1/token"), in order.
  core::Json requests(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path);

 private:
  StandIn();
  core::Json control(platform::ManualRunLoop& loop, const std::string& method, const std::string& tenant,
                     const std::string& what, const core::Json& body);

  std::string https_base_;
  std::string ca_file_;
};

}  // namespace kv::backend::testing_support
