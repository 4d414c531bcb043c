#pragma once

namespace kv::quenda {

// Sends the stored events of a target when the coordinator says so.
class VDTCORUploader {
 public:
  virtual ~VDTCORUploader() = default;
  // `conditions` is a VDTCORUploadConditions bit set.
  virtual void uploadTarget(long target, long conditions) = 0;

  virtual void appWillBackground() {}
  virtual void appWillForeground() {}
  virtual void appWillTerminate() {}
};

}  // namespace kv::quenda
