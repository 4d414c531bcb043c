#pragma once

// The system services the crash reporter stands on, and what stands in for them on Linux.
// Written down once here; the rest of the module calls these functions and never the system
// service directly.
//
// - Caches and Application Support directories: the XDG cache directory ($XDG_CACHE_HOME when
//   absolute, else ~/.cache; the event transport's, shared) and the XDG data directory
//   ($XDG_DATA_HOME when absolute, else ~/.local/share; the reporting core's host information
//   holds it). Reports live under the caches directory.
// - Checked reads of memory that may not be mapped: process_vm_readv on our own pid, which
//   answers EFAULT instead of faulting. Where the kernel refuses that call (ENOSYS, or EPERM
//   under a seccomp policy) the bytes go through a pipe: write() from the source address also
//   answers EFAULT for memory we cannot read, and read() brings them back. Addresses below
//   4,096 are refused before any call.
// - Host facts: uname() (kernel release, machine) and /proc (kernel parameters, the hardware
//   model through the reporting core's environment helper).
// - SHA-1 and SHA-256: OpenSSL.
// - Moving a directory entry onto a name that already exists must fail (the original file
//   manager refuses it), whereas rename() replaces an empty directory or a file: moves use
//   renameat2() with RENAME_NOREPLACE, which answers EEXIST.
//
// Everything that says "async-signal-safe" below may run inside a signal handler: it does not
// allocate, lock or throw.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kv::quenda {

// Addresses below this are never read: the first page is never mapped.
inline constexpr std::uintptr_t kQCRMinimumValidAddress = 4096;

// The user's caches directory; empty without a home.
std::filesystem::path QCRCachesDirectory();

// Renames `from` to `to` unless `to` exists. 0, or the errno value (EEXIST when it exists).
int QCRMoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `length` bytes from `source` to `destination` when all of them are readable in this
// process; false, without faulting, when any is not. Async-signal-safe.
bool QCRCheckedRead(const void* source, void* destination, std::size_t length);
// The pipe road of QCRCheckedRead, on its own (tests take it directly). Async-signal-safe.
bool QCRCheckedReadThroughPipe(const void* source, void* destination, std::size_t length);

}  // namespace kv::quenda
