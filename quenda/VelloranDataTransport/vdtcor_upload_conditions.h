#pragma once

namespace kv::quenda {

// Under which network conditions an upload is attempted (a bit set).
enum VDTCORUploadConditions : long {
  VDTCORUploadConditionNoNetwork = 1,
  VDTCORUploadConditionMobileData = 2,  // never on this platform
  VDTCORUploadConditionWifiData = 4,
  VDTCORUploadConditionHighPriority = 16,  // a forced upload
};

}  // namespace kv::quenda
