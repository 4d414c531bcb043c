#pragma once

// Starting this program again: the permissions panel's "Reopen Kestrelvane".
//
// A new run must not overlap the old one: the old run holds the hand-over socket and may have
// changed the X server (a virtual display, moved windows, disabled input devices) that it puts
// back as it ends. So a relaunch is asked for first (markRequested), the run ends through its
// usual quit path, and once it has shut down, main() replaces the process with the same
// executable and arguments (replaceWithFreshStart). Main thread only.

#include <string>
#include <vector>

namespace kv::shell {

class SelfRelaunch {
 public:
  static void markRequested();
  static bool isRequested();

  // Runs /proc/self/exe with `arguments` (argv[0] first) in place of this process. Returns only
  // when that failed, with the reason logged and in `error`.
  static void replaceWithFreshStart(const std::vector<std::string>& arguments, std::string& error);
};

}  // namespace kv::shell
