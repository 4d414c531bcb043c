#pragma once

// What the crash reporter records about the application, from the host's main bundle.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kv::quenda {

// The main bundle's identifier with every "/" replaced by "_".
std::string QCRApplicationGetBundleIdentifier();
// "com.velloran.quenda.crashnest.mac".
std::string QCRApplicationGetSDKBundleID();
// "mac".
std::string QCRApplicationGetPlatform();
// The environment's platform name ("macos").
std::string QCRApplicationGetQuendaPlatform();
// The Info values "CFBundleVersion" / "CFBundleShortVersionString"; nothing when missing.
std::optional<std::string> QCRApplicationGetBundleVersion();
std::optional<std::string> QCRApplicationGetShortBundleVersion();
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::optional<std::string> QCRApplicationGetName();
// Whether a file exists where the store receipt would be.
bool QCRApplicationHasAppStoreReceipt();
// 4 with a store receipt, else 1.
int QCRApplicationInstallationSource();
// The "NSExtensionPointIdentifier" string of the Info dictionary "NSExtension"; nothing when
// absent, with an SDK log warning when either entry has the wrong type.
std::optional<std::string> QCRApplicationExtensionPointIdentifier();

// Activities keep the process from being ended while work is under way. This platform has no
// activity service, and no sudden or automatic termination to switch off, so an activity is the
// record of its options (0x4000: sudden termination off, 0x8000: automatic termination off)
// and its reason, which the end reads back.
struct QCRApplicationActivityToken {
  std::uint64_t options = 0;
  std::string reason;
};
inline constexpr std::uint64_t kQCRActivitySuddenTerminationDisabled = 0x4000;
inline constexpr std::uint64_t kQCRActivityAutomaticTerminationDisabled = 0x8000;
QCRApplicationActivityToken QCRApplicationBeginActivity(std::uint64_t options, const std::string& reason);
void QCRApplicationEndActivity(const QCRApplicationActivityToken& activity);
// Begins an activity, runs `block`, ends the activity.
void QCRApplicationActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block);

}  // namespace kv::quenda
