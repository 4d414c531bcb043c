#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenda/core/promise.h"
#include "quenda/core/qnd_installations_item.h"
#include "quenda/core/vul_keychain_storage.h"
#include "quenda/core/vul_user_defaults.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// One installation record per (app ID, app name): the record in the keychain storage, and a
// marker in a user-defaults suite that says it is ours. A record without its marker (the suite
// was cleared) counts as absent and the next save replaces it. The marker is set only after the
// keychain write finished, so a read never sees half a save.
class QNDInstallationsStore {
 public:
  static constexpr const char* kDefaultSuiteName = "com.quenda.QNDInstallations";

  QNDInstallationsStore(std::shared_ptr<VULKeychainStorage> secure_storage, std::optional<std::string> access_group);

  // Fails with the not-found error, a keychain error or a decoding error.
  Promise<QNDInstallationsItem> installationForAppID(const std::string& app_id, const std::string& app_name);
  Promise<Empty> saveInstallation(const QNDInstallationsItem& item);
  Promise<Empty> removeInstallationForAppID(const std::string& app_id, const std::string& app_name);

 private:
  std::shared_ptr<VULKeychainStorage> secure_storage_;
  std::optional<std::string> access_group_;
  std::shared_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<VULUserDefaults> user_defaults_;
};

}  // namespace kv::quenda
