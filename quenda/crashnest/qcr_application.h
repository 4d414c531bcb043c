#pragma once

// What the crash reporter records about the application, from the host's main bundle.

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

}  // namespace kv::quenda
