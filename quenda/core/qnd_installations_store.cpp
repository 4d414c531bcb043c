/*
 * Keeps installation records in secure storage under their identifier key, with a boolean flag
 * under the same key in user defaults marking that a record was saved. Reads check the flag on a
 * serial queue before touching secure storage. Saves and removals call secure storage first and
 * update the flag on that queue only after it succeeds. Every promise is created pending on that
 * queue and is settled from the callbacks.
 */
#include "quenda/core/qnd_installations_store.h"

#include "quenda/core/qnd_installations_errors.h"

namespace kv::quenda {

QNDInstallationsStore::QNDInstallationsStore(std::shared_ptr<VULKeychainStorage> secure_storage,
                                             std::optional<std::string> access_group)
    : secure_storage_(std::move(secure_storage)),
      access_group_(std::move(access_group)),
      queue_(std::make_shared<platform::SerialQueue>("com.quenda.QNDInstallationsStore")),
      user_defaults_(std::make_shared<VULUserDefaults>(access_group_ && !access_group_->empty()
                                                           ? *access_group_
                                                           : std::string(kDefaultSuiteName))) {}

Promise<QNDInstallationsItem> QNDInstallationsStore::installationForAppID(const std::string& app_id,
                                                                          const std::string& app_name) {
  auto result = Promise<QNDInstallationsItem>::pendingOn(*queue_);
  const std::string key = QNDInstallationsItem::identifierWithAppID(app_id, app_name);
  auto storage = secure_storage_;
  auto defaults = user_defaults_;
  auto group = access_group_;
  // The lambda captures shared pointers and copies rather than this object, so it does not depend
  // on the store object still existing when it runs.
  queue_->post([=] {
    // Without the flag the record counts as missing, even if secure storage still holds it.
    if (!defaults->boolForKey(key)) {
      result.reject(QNDInstallationsErrorUtil::installationNotFoundError(app_id, app_name));
      return;
    }
    storage->getObjectForKey(key, QNDInstallationsStoredItem::unarchive, group,
                             [=](VULKeychainStorage::Object object, std::optional<QNDError> error) {
                               if (error) {
                                 result.reject(*error);
                                 return;
                               }
                               // An object of another type, or no object, also reads as not found.
                               auto stored = std::dynamic_pointer_cast<const QNDInstallationsStoredItem>(object);
                               if (!stored) {
                                 result.reject(QNDInstallationsErrorUtil::installationNotFoundError(app_id, app_name));
                                 return;
                               }
                               QNDInstallationsItem item(app_id, app_name);
                               item.updateWithStoredItem(*stored);
                               result.fulfill(std::move(item));
                             });
  });
  return result;
}

Promise<Empty> QNDInstallationsStore::saveInstallation(const QNDInstallationsItem& item) {
  auto result = Promise<Empty>::pendingOn(*queue_);
  const std::string key = item.identifier();
  auto queue = queue_;
  auto defaults = user_defaults_;
  // The write is started from the caller's thread. The flag is set only after the write succeeds,
  // so a failed save leaves the flag as it was.
  secure_storage_->setObject(item.storedItem(), key, access_group_,
                             [=](VULKeychainStorage::Object, std::optional<QNDError> error) {
                               if (error) {
                                 result.reject(*error);
                                 return;
                               }
                               queue->post([=] {
                                 defaults->setBool(true, key);
                                 result.fulfill(Empty{});
                               });
                             });
  return result;
}

Promise<Empty> QNDInstallationsStore::removeInstallationForAppID(const std::string& app_id,
                                                                 const std::string& app_name) {
  auto result = Promise<Empty>::pendingOn(*queue_);
  const std::string key = QNDInstallationsItem::identifierWithAppID(app_id, app_name);
  auto queue = queue_;
  auto defaults = user_defaults_;
  secure_storage_->removeObjectForKey(key, access_group_, [=](std::optional<QNDError> error) {
    if (error) {
      result.reject(*error);
      return;
    }
    // If the removal fails, the flag stays set. Once it succeeds, clearing the flag on the queue
    // keeps that step ordered with the flag checks in installationForAppID.
    queue->post([=] {
      defaults->removeObjectForKey(key);
      result.fulfill(Empty{});
    });
  });
  return result;
}

}  // namespace kv::quenda
