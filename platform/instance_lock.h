#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace kv::platform {

// The one running program of a data folder: an exclusive lock (flock) on a file in that
// folder, taken without waiting and held for as long as the object lives. The kernel lets go
// of it when the process ends, however it ends, so a lock file that a killed run left never
// stands in the way, and whoever holds the lock knows that anything an earlier run of the same
// folder left behind belongs to a run that no longer runs.
//
// The holder writes its process id into the file, for the message another start gives.
class InstanceLock {
 public:
  struct Taken {
    std::unique_ptr<InstanceLock> lock;  // nothing when it could not be taken
    int error = 0;                       // EWOULDBLOCK: another process holds it; else why the file failed
    pid_t holder = 0;                    // with EWOULDBLOCK, the holder's process id when it wrote one
  };

  // Takes the lock on `file` (made 0600 when missing). A folder, link, pipe or device there is
  // set aside ("<name>.damaged", with a log line) and a new file made in its place; a link is
  // never followed. The lock is held only while `file` still names the locked file: when the file
  // was moved away meanwhile (another start set aside what it found there), the lock is taken
  // again on what the name holds now, a few times at most (then EBUSY).
  static Taken take(const std::filesystem::path& file);

  // Tests: runs in every take between locking the file and checking that `file` still names it.
  static void setAfterLockHookForTesting(std::function<void()> hook);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kv::platform
