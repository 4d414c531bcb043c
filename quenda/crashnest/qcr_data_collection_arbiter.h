#pragma once

// Whether the crash reporter may collect and send, and a promise that settles once it may.
//
// The answer, computed afresh on every call: the application's stored choice
// ("com.crashnest.data_collection" in QCRUserDefaults: 1 on, 2 off, 0 or missing unset), else
// the Info dictionary's "QuendaCrashnestCollectionEnabled" when it is text, a number or a
// Boolean (text read as QCRBoolFromText), else the app-wide data-collection switch.
//
// The gate: a promise fulfilled while collection is allowed. Enabling fulfils a pending gate;
// disabling replaces a fulfilled gate with a new pending one (whoever holds the old one keeps
// it fulfilled). The swap is under a lock; answers take none.

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "quenda/core/promise.h"

namespace kv::quenda {

class QNDApp;
class QCRUserDefaults;

// The proof, handed along with every send, that collection was allowed when the send was
// decided. A missing token (null pointer) is the invalid one.
class QCRDataCollectionToken {
 public:
  static std::shared_ptr<QCRDataCollectionToken> validToken() { return std::make_shared<QCRDataCollectionToken>(); }
  bool isValid() const { return true; }
};
bool QCRTokenIsValid(const std::shared_ptr<QCRDataCollectionToken>& token);

inline constexpr const char* kQCRDataCollectionKey = "com.crashnest.data_collection";
inline constexpr const char* kQCRInfoCollectionEnabledKey = "QuendaCrashnestCollectionEnabled";
inline constexpr const char* kQCRLegacyInfoCollectionKey = "quenda_crashnest_collection_enabled";

class QCRDataCollectionArbiter {
 public:
  // The app-wide data-collection switch.
  using AppSwitch = std::function<bool()>;

  // Over the app's switch and the process-wide store.
  QCRDataCollectionArbiter(std::shared_ptr<QNDApp> app, nlohmann::json app_info);
  QCRDataCollectionArbiter(AppSwitch app_switch, nlohmann::json app_info, QCRUserDefaults& defaults);

  static bool isCrashnestCollectionEnabled(const AppSwitch& app_switch, const nlohmann::json& app_info,
                                           const QCRUserDefaults& defaults);
  bool isCrashnestCollectionEnabled() const;
  void setCrashnestCollectionEnabled(bool enabled);
  // Stores the application's choice where every arbiter reads it, before one exists: the crash
  // reporter that starts next decides by it from its first step.
  static void storeChoice(bool enabled, QCRUserDefaults& defaults);
  bool isLegacyDataCollectionKeyInPlist() const;
  // The stored choice: 0 unset, 1 enabled, 2 disabled.
  long stickySetting() const;
  Promise<Empty> waitForCrashnestCollectionEnabled() const;

 private:
  AppSwitch app_switch_;
  nlohmann::json app_info_;
  QCRUserDefaults& defaults_;
  mutable std::mutex mutex_;
  Promise<Empty> data_collection_enabled_;
  bool promise_resolved_ = false;
};

}  // namespace kv::quenda
