#pragma once

#include <map>
#include <memory>

#include "quenda/VelloranDataTransport/vdtcor_metrics_controller_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_uploader.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// The table from target to its uploader, storage and metrics controller. Registration is
// queued; lookups wait for the registrations queued before them. A later registration for a
// target replaces the earlier one.
class VDTCORRegistrar {
 public:
  static VDTCORRegistrar& sharedInstance();

  VDTCORRegistrar();
  ~VDTCORRegistrar();
  VDTCORRegistrar(const VDTCORRegistrar&) = delete;
  VDTCORRegistrar& operator=(const VDTCORRegistrar&) = delete;

  void registerUploader(std::shared_ptr<VDTCORUploader> uploader, long target);
  // The storage also serves the promise forms when it implements them.
  void registerStorage(std::shared_ptr<VDTCORStorageProtocol> storage, long target);
  void registerMetricsController(std::shared_ptr<VDTCORMetricsControllerProtocol> controller, long target);

  std::map<long, std::shared_ptr<VDTCORUploader>> targetToUploader();
  std::map<long, std::shared_ptr<VDTCORStorageProtocol>> targetToStorage();
  std::map<long, std::shared_ptr<VDTCORMetricsControllerProtocol>> targetToMetricsController();

  std::shared_ptr<VDTCORStorageProtocol> storageForTarget(long target);
  // The storage of the target when it also has the promise forms.
  std::shared_ptr<VDTCORStoragePromiseProtocol> storagePromiseForTarget(long target);
  std::shared_ptr<VDTCORMetricsControllerProtocol> metricsControllerForTarget(long target);

  // Passed on to every uploader, then every storage.
  void appWillBackground();
  void appWillForeground();
  void appWillTerminate();

 private:
  template <typename Body>
  void readSync(Body&& body);
  void setMetricsControllerAsStorageDelegateForTarget(long target);

  std::map<long, std::shared_ptr<VDTCORUploader>> uploaders_;
  std::map<long, std::shared_ptr<VDTCORStorageProtocol>> storages_;
  std::map<long, std::shared_ptr<VDTCORMetricsControllerProtocol>> metrics_controllers_;
  platform::SerialQueue registrarQueue_{"com.velloran.VDTCORRegistrar"};
};

// Lookups in the shared registrar.
std::shared_ptr<VDTCORStorageProtocol> VDTCORStorageInstanceForTarget(long target);
std::shared_ptr<VDTCORStoragePromiseProtocol> VDTCORStoragePromiseInstanceForTarget(long target);
std::shared_ptr<VDTCORMetricsControllerProtocol> VDTCORMetricsControllerInstanceForTarget(long target);

}  // namespace kv::quenda
