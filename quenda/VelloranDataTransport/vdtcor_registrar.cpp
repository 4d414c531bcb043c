#include "quenda/VelloranDataTransport/vdtcor_registrar.h"

#include <set>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {

VDTCORRegistrar& VDTCORRegistrar::sharedInstance() {
  static auto* registrar = new VDTCORRegistrar;
  return *registrar;
}

VDTCORRegistrar::VDTCORRegistrar() = default;
VDTCORRegistrar::~VDTCORRegistrar() = default;

template <typename Body>
void VDTCORRegistrar::readSync(Body&& body) {
  // On the registrar's own queue the maps are ours already.
  if (!registrarQueue_.sync(body)) body();
}

void VDTCORRegistrar::registerUploader(std::shared_ptr<VDTCORUploader> uploader, long target) {
  registrarQueue_.post([this, uploader = std::move(uploader), target] {
    VDTCORLogDebug("Registered an uploader: {} for target:{}", static_cast<const void*>(uploader.get()), target);
    uploaders_[target] = uploader;
  });
}

void VDTCORRegistrar::registerStorage(std::shared_ptr<VDTCORStorageProtocol> storage, long target) {
  registrarQueue_.post([this, storage = std::move(storage), target] {
    VDTCORLogDebug("Registered storage: {} for target:{}", static_cast<const void*>(storage.get()), target);
    storages_[target] = storage;
    setMetricsControllerAsStorageDelegateForTarget(target);
  });
}

void VDTCORRegistrar::registerMetricsController(std::shared_ptr<VDTCORMetricsControllerProtocol> controller,
                                                long target) {
  registrarQueue_.post([this, controller = std::move(controller), target] {
    VDTCORLogDebug("Registered metrics controller: {} for target:{}", static_cast<const void*>(controller.get()),
                   target);
    metrics_controllers_[target] = controller;
    setMetricsControllerAsStorageDelegateForTarget(target);
  });
}

void VDTCORRegistrar::setMetricsControllerAsStorageDelegateForTarget(long target) {
  const auto storage = storages_.find(target);
  if (storage == storages_.end() || !storage->second) return;
  // One storage serves every target: a target without a controller must not take away the
  // delegate another target gave it.
  const auto controller = metrics_controllers_.find(target);
  if (controller == metrics_controllers_.end() || !controller->second) return;
  storage->second->setDelegate(std::shared_ptr<VDTCORStorageDelegate>(controller->second));
}

std::map<long, std::shared_ptr<VDTCORUploader>> VDTCORRegistrar::targetToUploader() {
  std::map<long, std::shared_ptr<VDTCORUploader>> copy;
  readSync([&] { copy = uploaders_; });
  return copy;
}

std::map<long, std::shared_ptr<VDTCORStorageProtocol>> VDTCORRegistrar::targetToStorage() {
  std::map<long, std::shared_ptr<VDTCORStorageProtocol>> copy;
  readSync([&] { copy = storages_; });
  return copy;
}

std::map<long, std::shared_ptr<VDTCORMetricsControllerProtocol>> VDTCORRegistrar::targetToMetricsController() {
  std::map<long, std::shared_ptr<VDTCORMetricsControllerProtocol>> copy;
  readSync([&] { copy = metrics_controllers_; });
  return copy;
}

std::shared_ptr<VDTCORStorageProtocol> VDTCORRegistrar::storageForTarget(long target) {
  std::shared_ptr<VDTCORStorageProtocol> found;
  readSync([&] {
    const auto it = storages_.find(target);
    if (it != storages_.end()) found = it->second;
  });
  return found;
}

std::shared_ptr<VDTCORStoragePromiseProtocol> VDTCORRegistrar::storagePromiseForTarget(long target) {
  return std::dynamic_pointer_cast<VDTCORStoragePromiseProtocol>(storageForTarget(target));
}

std::shared_ptr<VDTCORMetricsControllerProtocol> VDTCORRegistrar::metricsControllerForTarget(long target) {
  std::shared_ptr<VDTCORMetricsControllerProtocol> found;
  readSync([&] {
    const auto it = metrics_controllers_.find(target);
    if (it != metrics_controllers_.end()) found = it->second;
  });
  return found;
}

void VDTCORRegistrar::appWillBackground() {
  for (const auto& [target, uploader] : targetToUploader()) uploader->appWillBackground();
  for (const auto& [target, storage] : targetToStorage()) storage->appWillBackground();
}

void VDTCORRegistrar::appWillForeground() {
  for (const auto& [target, uploader] : targetToUploader()) uploader->appWillForeground();
  for (const auto& [target, storage] : targetToStorage()) storage->appWillForeground();
}

void VDTCORRegistrar::appWillTerminate() {
  for (const auto& [target, uploader] : targetToUploader()) uploader->appWillTerminate();
  for (const auto& [target, storage] : targetToStorage()) storage->appWillTerminate();
}

std::shared_ptr<VDTCORStorageProtocol> VDTCORStorageInstanceForTarget(long target) {
  return VDTCORRegistrar::sharedInstance().storageForTarget(target);
}

std::shared_ptr<VDTCORStoragePromiseProtocol> VDTCORStoragePromiseInstanceForTarget(long target) {
  return VDTCORRegistrar::sharedInstance().storagePromiseForTarget(target);
}

std::shared_ptr<VDTCORMetricsControllerProtocol> VDTCORMetricsControllerInstanceForTarget(long target) {
  return VDTCORRegistrar::sharedInstance().metricsControllerForTarget(target);
}

}  // namespace kv::quenda
