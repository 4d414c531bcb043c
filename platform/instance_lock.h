#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/own_directory.h"

namespace kv::platform {

// The one running program of a data folder: an exclusive lock (flock) on a file in that
// folder, taken without waiting and held for as long as the object lives. The kernel lets go
// of it when the process ends, however it ends, so a lock file that a killed run left never
// stands in the way, and whoever holds the lock knows that anything an earlier run of the same
// folder left behind belongs to a run that no longer runs.
//
// The folder is held open by its descriptor for as long as the lock, and every step is taken
// through it. A start decides what stands at the lock file's name, and acts on it, while it holds
// a lock on the folder itself, which other starts wait for: of starts that find a folder, link,
// pipe or device there, one sets it aside and makes the file, and the others find that file
// (locked by then). A regular file at the name is never moved, so a running holder's file stays
// where every later start finds it.
//
// The holder writes its process id into the file, for the message another start gives.
class InstanceLock {
 public:
  struct Taken {
    std::unique_ptr<InstanceLock> lock;  // nothing when it could not be taken
    int error = 0;                       // EWOULDBLOCK: another process holds it; else why the file failed
    pid_t holder = 0;                    // with EWOULDBLOCK, the holder's process id when it wrote one
  };

  // Takes the lock on the file `name` in `folder` (made 0600 when missing). A folder, link, pipe
  // or device there is set aside ("<name>.damaged", with a log line) and a new file made in its
  // place; a link is never followed. EBUSY when another start kept the folder locked for longer
  // than a start decides in.
  static Taken take(OwnDirectory folder, const std::string& name);
  // take() in the folder that holds `file`, resolved as the system resolves it.
  static Taken take(const std::filesystem::path& file);

  // The folder of the lock file, held open for as long as the lock.
  const OwnDirectory& folder() const { return folder_; }

  // Tests: runs in every take once the folder is locked and what stands at the name was looked
  // at, before anything is done about it.
  static void setAfterLockHookForTesting(std::function<void()> hook);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(OwnDirectory folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  OwnDirectory folder_;
  int fd_;
};

}  // namespace kv::platform
