#pragma once

// The install identifier every crash report carries: a random UUID (upper case, with dashes)
// kept in QCRUserDefaults under "com.crashnest.iuuid", replaced when the installations
// service's identifier changes. The SHA-256 of that identifier (64 lowercase hex digits) is kept
// under "com.crashnest.install.iid"; the first identifier ever seen is only recorded.
// "com.crashnest.install.adid", a leftover of older versions, is removed when found non-empty.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

class QCRUserDefaults;

// Waits on `condition` until `done` holds or `seconds` passed; false on time-out. Tests give
// their own to decide a time-out without waiting for it.
using QCRDeadlineWait = std::function<bool(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                                           double seconds, const std::function<bool()>& done)>;
QCRDeadlineWait QCRSteadyClockWait();

inline constexpr const char* kQCRInstallUUIDKey = "com.crashnest.iuuid";
inline constexpr const char* kQCRInstallIIDHashKey = "com.crashnest.install.iid";
inline constexpr const char* kQCRInstallLegacyADIDKey = "com.crashnest.install.adid";
inline constexpr double kQCRInstallationsWaitSeconds = 10;

class QCRInstallIdentifierModel {
 public:
  // Reads the stored identifier; makes, stores and writes a new one when there is none.
  // The installations component comes through QNDInstallationsAdapter; its completions may
  // come on any thread.
  QCRInstallIdentifierModel(std::shared_ptr<InstallationsProtocol> installations, QCRUserDefaults& defaults,
                            QCRDeadlineWait wait = QCRSteadyClockWait());

  std::string installID() const;
  void setInstallID(std::string install_id);

  // Asks for the auth token and the installation identifier together, waits for both at most
  // 10 seconds (blocking the caller: never the main thread), rotates the install identifier when
  // the installation identifier changed, and calls `block` with the identifier and token that
  // arrived (empty text for what did not). True when the install identifier was replaced.
  bool regenerateInstallIDIfNeededWithBlock(
      const std::function<void(const std::string& installation_id, const std::string& auth_token)>& block);
  // True when the install identifier was replaced because `iid` differs from the one recorded.
  bool rotateCrashnestInstallUUIDWithIID(const std::optional<std::string>& iid, const std::optional<QNDError>& error);

  static std::optional<std::string> readInstallationUUID(const QCRUserDefaults& defaults);
  // A new identifier, stored (not yet written).
  static std::string generateInstallationUUID(QCRUserDefaults& defaults);

 private:
  std::shared_ptr<InstallationsProtocol> installations_;
  QCRUserDefaults& defaults_;
  QCRDeadlineWait wait_;
  mutable std::mutex mutex_;
  std::string install_id_;
};

}  // namespace kv::quenda
