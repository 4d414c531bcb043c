#pragma once

#include <array>

namespace kv::quenda {

class VDTCORTransformer;
class VDTCORUploadCoordinator;
class VDTCORRegistrar;

// Relays the transport's lifecycle notifications to the transformer, the upload coordinator and
// the registrar (which passes them on to uploaders and storages), in that order.
class VDTCORLifecycle {
 public:
  static VDTCORLifecycle& sharedInstance();

  VDTCORLifecycle(VDTCORUploadCoordinator& coordinator, VDTCORRegistrar& registrar);
  ~VDTCORLifecycle();
  VDTCORLifecycle(const VDTCORLifecycle&) = delete;
  VDTCORLifecycle& operator=(const VDTCORLifecycle&) = delete;

 private:
  void appWillBackground();
  void appWillForeground();
  void appWillTerminate();

  VDTCORUploadCoordinator& coordinator_;
  VDTCORRegistrar& registrar_;
  std::array<int, 3> observers_{};
};

}  // namespace kv::quenda
