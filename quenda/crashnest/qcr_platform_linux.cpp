/*
 * Gives the crash reporter its caches directory, a rename that never replaces, and reads of memory
 * that may be unmapped. A checked read tries process_vm_readv first; once the kernel refuses it
 * with ENOSYS or EPERM, a shared flag sends that read and every later one through a pipe. Either
 * way, unreadable memory yields false instead of a fault.
 */
#include "quenda/crashnest/qcr_platform_linux.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quenda/VelloranDataTransport/vdtcor_platform.h"

namespace kv::quenda {

std::filesystem::path QCRCachesDirectory() { return VDTCORCachesDirectory(); }

int QCRMoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST when `to` exists; AT_FDCWD resolves
  // relative paths from the working directory.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

namespace {

// Set once process_vm_readv was refused; later reads go through the pipe at once.
std::atomic<bool> vm_read_refused{false};

bool addressRangeIsPlausible(const void* source, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(source);
  // Also refuses ranges that wrap past the top of the address space, such as a start 16 bytes
  // below the top with length 32.
  return start >= kQCRMinimumValidAddress && start + length >= start;
}

}  // namespace

bool QCRCheckedReadThroughPipe(const void* source, void* destination, std::size_t length) {
  if (!addressRangeIsPlausible(source, length) || destination == nullptr) return false;
  if (length == 0) return true;
  const int saved_errno = errno;
  int fds[2];
  // Both ends are non-blocking, so a failed transfer returns at once instead of hanging the
  // caller.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    errno = saved_errno;
    return false;
  }
  // Chunks well below the pipe's capacity, so that a write never blocks or stops short.
  constexpr std::size_t kChunk = 4096;
  const auto* from = static_cast<const unsigned char*>(source);
  auto* to = static_cast<unsigned char*>(destination);
  bool ok = true;
  for (std::size_t done = 0; ok && done < length;) {
    const std::size_t want = length - done < kChunk ? length - done : kChunk;
    // write() reads the source in the kernel, which answers EFAULT rather than faulting here;
    // 10000 bytes go as 4096, 4096 and 1808.
    const ssize_t written = ::write(fds[1], from + done, want);
    if (written <= 0) {
      ok = false;
      break;
    }
    std::size_t drained = 0;
    while (drained < static_cast<std::size_t>(written)) {
      const ssize_t got = ::read(fds[0], to + done + drained, static_cast<std::size_t>(written) - drained);
      if (got <= 0) {
        ok = false;
        break;
      }
      drained += static_cast<std::size_t>(got);
    }
    done += drained;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  errno = saved_errno;
  return ok;
}

bool QCRCheckedRead(const void* source, void* destination, std::size_t length) {
  if (!addressRangeIsPlausible(source, length) || destination == nullptr) return false;
  if (length == 0) return true;
  if (!vm_read_refused.load(std::memory_order_relaxed)) {
    const int saved_errno = errno;
    iovec local{destination, length};
    iovec remote{const_cast<void*>(source), length};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    const int error = errno;
    errno = saved_errno;
    // A short count means the range runs into unreadable memory, so only a full copy counts.
    if (got >= 0) return static_cast<std::size_t>(got) == length;
    // EFAULT and any other error are final; only ENOSYS and EPERM switch this read and all later
    // ones to the pipe.
    if (error != ENOSYS && error != EPERM) return false;
    vm_read_refused.store(true, std::memory_order_relaxed);
  }
  return QCRCheckedReadThroughPipe(source, destination, length);
}

}  // namespace kv::quenda
