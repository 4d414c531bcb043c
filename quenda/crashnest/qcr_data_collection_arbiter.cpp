/*
 * Decides whether the crash reporter may collect, by precedence: the stored choice, then the Info
 * dictionary value, then the app switch, re-reading the store on each query. Alongside it keeps a
 * gate promise whose state promise_resolved_ mirrors, fulfilled at construction when collection is
 * already allowed. Later changes go through setCrashnestCollectionEnabled, which stores the choice
 * first and then adjusts the gate under mutex_, the lock waitForCrashnestCollectionEnabled also
 * takes.
 */
#include "quenda/crashnest/qcr_data_collection_arbiter.h"

#include "quenda/core/qnd_app.h"
#include "quenda/crashnest/qcr_user_defaults.h"
#include "quenda/crashnest/qcr_values.h"

namespace kv::quenda {

bool QCRTokenIsValid(const std::shared_ptr<QCRDataCollectionToken>& token) { return token && token->isValid(); }

// The lambda holds the app's shared pointer, and a null app reads as disabled.
QCRDataCollectionArbiter::QCRDataCollectionArbiter(std::shared_ptr<QNDApp> app, nlohmann::json app_info)
    : QCRDataCollectionArbiter([app] { return app && app->isDataCollectionDefaultEnabled(); }, std::move(app_info),
                               QCRUserDefaults::standardUserDefaults()) {}

QCRDataCollectionArbiter::QCRDataCollectionArbiter(AppSwitch app_switch, nlohmann::json app_info,
                                                   QCRUserDefaults& defaults)
    : app_switch_(std::move(app_switch)),
      app_info_(std::move(app_info)),
      defaults_(defaults),
      data_collection_enabled_(Promise<Empty>::pending()) {
  if (isCrashnestCollectionEnabled()) {
    data_collection_enabled_ = Promise<Empty>::resolved(Empty{});
    promise_resolved_ = true;
  }
}

bool QCRDataCollectionArbiter::isCrashnestCollectionEnabled(const AppSwitch& app_switch,
                                                            const nlohmann::json& app_info,
                                                            const QCRUserDefaults& defaults) {
  const long sticky = defaults.integerForKey(kQCRDataCollectionKey);
  // Any non-zero value other than 1 reads as disabled, so a stored 2 (or a stray 5) returns false;
  // only 0 falls through.
  if (sticky != 0) return sticky == 1;
  if (app_info.is_object()) {
    const auto found = app_info.find(kQCRInfoCollectionEnabledKey);
    // A Boolean of the Info dictionary is a number there.
    if (found != app_info.end() && (found->is_string() || found->is_number() || found->is_boolean())) {
      return *QCRBoolValue(*found);
    }
  }
  // An empty switch counts as disabled instead of being called.
  return app_switch && app_switch();
}

bool QCRDataCollectionArbiter::isCrashnestCollectionEnabled() const {
  return isCrashnestCollectionEnabled(app_switch_, app_info_, defaults_);
}

void QCRDataCollectionArbiter::storeChoice(bool enabled, QCRUserDefaults& defaults) {
  defaults.setInteger(enabled ? 1 : 2, kQCRDataCollectionKey);
  defaults.synchronize();
}

void QCRDataCollectionArbiter::setCrashnestCollectionEnabled(bool enabled) {
  storeChoice(enabled, defaults_);
  std::lock_guard lock(mutex_);
  // Only a change of state touches the gate: a pending gate is fulfilled, never replaced, so
  // repeated enabling or disabling leaves the current promise as it is.
  if (enabled && !promise_resolved_) {
    data_collection_enabled_.fulfill(Empty{});
    promise_resolved_ = true;
  } else if (!enabled && promise_resolved_) {
    data_collection_enabled_ = Promise<Empty>::pending();
    promise_resolved_ = false;
  }
}

bool QCRDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
  // Only the key's presence is tested; its value plays no part in the answer.
  return app_info_.is_object() && app_info_.contains(kQCRLegacyInfoCollectionKey);
}

long QCRDataCollectionArbiter::stickySetting() const { return defaults_.integerForKey(kQCRDataCollectionKey); }

Promise<Empty> QCRDataCollectionArbiter::waitForCrashnestCollectionEnabled() const {
  std::lock_guard lock(mutex_);
  return data_collection_enabled_;
}

}  // namespace kv::quenda
