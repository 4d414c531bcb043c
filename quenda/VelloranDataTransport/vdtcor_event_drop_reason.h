#pragma once

namespace kv::quenda {

// Why events were lost before reaching the back end.
enum VDTCOREventDropReason : long {
  VDTCOREventDropReasonExpired = 1,           // expired in the store
  VDTCOREventDropReasonStorageFull = 2,       // refused at the store's size limit
  VDTCOREventDropReasonRejectedByServer = 5,  // the back end answered 400 to the batch
  // 3, 4 and 6 are valid reasons that nothing here produces.
};

// 1 to 6 stay; anything else is 0.
inline long VDTLBTConvertEventDropReasonToProtoReason(long reason) { return reason >= 1 && reason <= 6 ? reason : 0; }

}  // namespace kv::quenda
