#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/qnd_error.h"

namespace kv::quenda {

class QNDInstallations;

// The installation identity a session event and a settings download need.
class InstallationsProtocol {
 public:
  using IDCompletion = std::function<void(std::optional<std::string> id, std::optional<QNDError> error)>;
  // Only the token text of the result is used.
  using TokenCompletion = std::function<void(std::optional<std::string> token, std::optional<QNDError> error)>;

  virtual ~InstallationsProtocol() = default;
  virtual void installationID(IDCompletion completion) = 0;
  virtual void authToken(TokenCompletion completion) = 0;
  // How long fetchInstallationIdAndToken waits for both answers.
  virtual double identityWaitSeconds() const { return 10; }
};

// Over the default app's installations component.
class QNDInstallationsAdapter : public InstallationsProtocol {
 public:
  explicit QNDInstallationsAdapter(std::shared_ptr<QNDInstallations> installations);
  void installationID(IDCompletion completion) override;
  void authToken(TokenCompletion completion) override;

 private:
  std::shared_ptr<QNDInstallations> installations_;
};

struct InstallationIdentity {
  std::string installationID;
  std::string authToken;  // empty when the token could not be had
};

// The identifier and token, asked for together; blocks the calling thread at most
// `identityWaitSeconds`. Answers that come later are ignored.
struct InstallationIdentityResult {
  std::optional<InstallationIdentity> identity;
  std::optional<QNDError> error;  // when the identifier failed
  bool timedOut = false;
};
InstallationIdentityResult fetchInstallationIdAndToken(InstallationsProtocol& installations);

}  // namespace kv::quenda
