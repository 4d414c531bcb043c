#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv::quenda {

// What the host posts on the default notification centre when the application is about to quit.
inline constexpr const char* kQNDApplicationWillTerminateNotification = "QNDApplicationWillTerminateNotification";

// The transport's own lifecycle notifications.
inline constexpr const char* kVDTCORApplicationDidEnterBackgroundNotification =
    "VDTCORApplicationDidEnterBackgroundNotification";
inline constexpr const char* kVDTCORApplicationWillEnterForegroundNotification =
    "VDTCORApplicationWillEnterForegroundNotification";
inline constexpr const char* kVDTCORApplicationWillTerminateNotification = "VDTCORApplicationWillTerminateNotification";

using VDTCORBackgroundIdentifier = std::uint64_t;
inline constexpr VDTCORBackgroundIdentifier kVDTCORBackgroundIdentifierInvalid = 0;

// The application as the transport sees it: never in the background on this platform, and
// without background tasks (every task identifier is invalid).
class VDTCORApplication {
 public:
  static VDTCORApplication& sharedApplication();

  VDTCORApplication();
  ~VDTCORApplication();
  VDTCORApplication(const VDTCORApplication&) = delete;
  VDTCORApplication& operator=(const VDTCORApplication&) = delete;

  VDTCORBackgroundIdentifier beginBackgroundTaskWithName(const std::string& name, std::function<void()> handler);
  void endBackgroundTask(VDTCORBackgroundIdentifier identifier);
  bool isRunningInBackground() const { return false; }
  static bool isAppExtension() { return false; }

 private:
  int terminate_observer_ = 0;
};

}  // namespace kv::quenda
