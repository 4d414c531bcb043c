#pragma once

// The host session's own texts: the status line it starts with, the refusals of a start, and
// every reason a session stops with. Kept here so that each text exists once.

namespace kv::session::texts {

inline constexpr const char* kReadyToShare = "Ready to share on your local network";

// Refusals and errors (error_message).
inline constexpr const char* kUpdateToShare = "Update Kestrelvane to share this Mac.";
inline constexpr const char* kAllowPermissions = "Allow Screen Recording and Accessibility before sharing.";
inline constexpr const char* kCouldNotStartLocalSharing = "Could not start local sharing. Check your network connection.";
inline constexpr const char* kCouldNotListDisplays = "Could not list displays. Allow Screen Recording, then try again.";

// Stop reasons (state).
inline constexpr const char* kUpdateRequired = "Update required";
inline constexpr const char* kSwitchingTo = "Switching to ";  // followed by the device's name
inline constexpr const char* kConnectingTo = "Connecting to ";  // followed by the device's name
inline constexpr const char* kCaptureCouldNotStart = "Capture could not start. Check Screen Recording permission.";
inline constexpr const char* kInputPermissionLost = "Input permission was lost. Sharing stopped.";
inline constexpr const char* kSharingStopped = "Sharing stopped";
inline constexpr const char* kNoControl = "The viewer did not establish control. Sharing stopped.";
inline constexpr const char* kViewerStoppedResponding = "The viewer stopped responding. Remote input was released.";
inline constexpr const char* kDisplayLayoutChanged =
    "Display layout changed. Create a fresh invitation to reconnect safely.";
inline constexpr const char* kPermissionRevoked = "A required permission was revoked. Sharing stopped.";
inline constexpr const char* kInvitationExpired = "Invitation expired. Create a new invitation to connect.";
inline constexpr const char* kSessionInactive = "Mac session became inactive. Sharing stopped.";

// The viewer's virtual display.
inline constexpr const char* kCouldNotCreateDisplay = "This Mac couldn't create a display for the viewer.";
inline constexpr const char* kVirtualDisplayNamePrefix = "Kestrelvane · ";  // then the viewer's device name
inline constexpr const char* kVirtualDisplayUnnamedViewer = "Viewer";
inline constexpr const char* kDynamicOnlyScreen = "only screen";
inline constexpr const char* kDynamicBesideScreens = "beside your screens";

// Route texts.
inline constexpr const char* kRouteSwitching = "switching network";
inline constexpr const char* kRouteLocal = "local network";
inline constexpr const char* kRouteInternet = "internet";
inline constexpr const char* kRouteRelay = "relay";

// The viewer's name when nothing better is known.
inline constexpr const char* kUnnamedViewer = "an iPhone";
// The device name used when the machine has none.
inline constexpr const char* kUnnamedMac = "Mac";
// What the keep-awake hold says it is for.
inline constexpr const char* kKeepAwakeReason = "A Kestrelvane viewer is using this Mac";

}  // namespace kv::session::texts
