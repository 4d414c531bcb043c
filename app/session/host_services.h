#pragma once

// HostServices: the long-lived services the host session owns, made from its dependencies: the
// update gate, the permissions, the account (under the dependencies' device name, "Mac" when
// they give none), display capture, input injection, keep-awake, feature use, the cursor
// watcher, the desktop snapshots (only when the dependencies have desktop pictures) and the
// identity code read. They are made in that order and go in the reverse one, the identity code
// read (which waits for a read in flight) first. None of them knows of the session, which
// connects them to each other and to itself.
//
// Main thread only.

#include <memory>

#include "app/session/host_dependencies.h"
#include "app/session/host_permissions.h"
#include "app/session/identity_code_reader.h"
#include "app/session/keep_awake.h"

namespace kv::backend {
class FeatureUsage;
class UpdateGate;
}  // namespace kv::backend
namespace kv::machine {
class CursorWatcher;
class DesktopSnapshotter;
class DisplayCapture;
class RemoteInputController;
}  // namespace kv::machine

namespace kv::session {

struct HostServices {
  // `dependencies` must be checked (HostDependencies::checked) and outlive the services.
  explicit HostServices(const HostDependencies& dependencies);
  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  std::unique_ptr<backend::UpdateGate> update_gate;
  std::unique_ptr<HostPermissions> permissions;
  std::unique_ptr<backend::AccountService> account;
  std::unique_ptr<machine::DisplayCapture> capture;
  std::unique_ptr<machine::RemoteInputController> input_controller;
  std::unique_ptr<KeepAwake> keep_awake;
  std::unique_ptr<backend::FeatureUsage> feature_usage;
  std::unique_ptr<machine::CursorWatcher> cursor_watcher;
  std::unique_ptr<machine::DesktopSnapshotter> snapshotter;  // none without desktop pictures
  std::unique_ptr<IdentityCodeReader> identity_code;
};

}  // namespace kv::session
