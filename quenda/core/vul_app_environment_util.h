#pragma once

#include <optional>
#include <string>

namespace kv::quenda {

// How and where the program runs. Values marked "once" are worked out at the first call and
// kept for the process; every function may be called from any thread.
class VULAppEnvironmentUtil {
 public:
  // Once. False when running in a simulator or from a sandbox receipt; otherwise whether the
  // executable is encrypted for store distribution, which Linux executables never are.
  static bool isFromAppStore();
  // Once. False when the Info value "QuendaAppStoreReceiptURLCheckEnabled" is a number or
  // boolean reading false; else whether the receipt URL's last path component is "sandboxReceipt".
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator() { return false; }
  // Once. The hardware model (the machine's DMI product name), else the machine field of uname.
  static std::string deviceModel();
  // Once. The hardware model, without fallback (empty when unknown).
  static std::string deviceSimulatorModel();
  // A kernel parameter (dots separate its path, as in "kernel.ostype") as text without the
  // trailing line break; nothing when it is missing or empty. Each call returns its own value.
  static std::optional<std::string> getSysctlEntry(const std::string& name);
  // The operating system's version: "major.minor", with ".patch" only when the patch is not 0.
  static std::string systemVersion();
  static std::string formatSystemVersion(long major, long minor, long patch);
  static bool isAppExtension() { return false; }
  static bool isAppClip() { return false; }
  static bool supportsBackgroundURLSessionUploads() { return !isAppExtension() && !isAppClip(); }
  static std::string applePlatform() { return "macos"; }
  static std::string appleDevicePlatform() { return "macos"; }
  static std::string deploymentType() { return "swiftpm"; }

  // The receipt rule on its own, for callers and tests that supply both inputs.
  static bool receiptIsSandbox(const std::optional<bool>& receipt_check_enabled,
                               const std::optional<std::string>& receipt_url);
};

// Network facts (constant on this platform).
class VULNetworkInfo {
 public:
  static int getNetworkType() { return -1; }
  static std::string getNetworkRadioType() { return {}; }
};

}  // namespace kv::quenda
