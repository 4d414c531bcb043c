#pragma once

// The crash-time memory of the process: one anonymous private mapping made at start-up, laid out
// as guard page | writable region | guard page | read-only region | guard page. Everything a
// crash handler needs is taken from it before any crash can happen; once set-up is complete the
// read-only region is write-protected, so a stray write from a damaged process faults instead of
// corrupting what the handler reads.
//
// Regions hand out memory with a lock-free bump of their cursor (compare-and-swap), every piece
// rounded up to 16 bytes so that each allocation is aligned for any object, 64-bit atomics
// included. Memory is never returned. When there is no allocator, the read-only region is already
// protected or a region is full, allocation falls back to calloc (and says so in the SDK log).
// Allocation is not for crash time: the calloc fallback is not async-signal-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv::quenda {

// Every allocation is a multiple of this, and so is every region's start.
inline constexpr std::size_t kQCRAllocationAlignment = 16;

struct QCRAllocatorRegion {
  std::size_t size = 0;
  std::uintptr_t start = 0;
  std::atomic<std::uintptr_t> cursor{0};
};

struct QCRAllocator {
  void* buffer = nullptr;
  std::size_t bufferSize = 0;
  std::atomic<bool> protectionEnabled{false};
  QCRAllocatorRegion writableRegion;
  QCRAllocatorRegion readableRegion;
};

// Which region QCRAllocatorSafeAllocate takes from.
enum QCRAllocationType : int { kQCRAllocationTypeReadOnly = 0, kQCRAllocationTypeWritable = 1 };

// The size of a region for `requested` bytes: 0 for 0, else page × (requested ÷ page + 1) with
// integer division (whole pages, plus one more, even for an exact multiple).
std::size_t QCRAllocatorRegionSize(std::size_t requested, std::size_t page_size);
// `size` rounded up to a multiple of kQCRAllocationAlignment.
std::size_t QCRAllocatorRoundedSize(std::size_t size);

// Maps the guard pages and the two regions (the read-only one also holds the allocator record,
// its first allocation). Null when mapping or guarding fails.
QCRAllocator* QCRAllocatorCreate(std::size_t writable_size, std::size_t readable_size);
// Zeroed memory from the region `type` selects, or from calloc (see above); null for an unknown
// type or when calloc fails too.
void* QCRAllocatorSafeAllocate(QCRAllocator* allocator, std::size_t size, int type);
// The lock-free bump step; null when the region cannot hold `size` more bytes.
void* QCRAllocatorSafeAllocateFromRegion(QCRAllocatorRegion* region, std::size_t size);
// Makes the read-only region read only. True when it is (also when it already was).
bool QCRAllocatorProtect(QCRAllocator* allocator);
// Makes the read-only region writable again.
bool QCRAllocatorUnprotect(QCRAllocator* allocator);
// Nothing: the mapping stays for the life of the process.
void QCRAllocatorDestroy(QCRAllocator* allocator);
// Frees memory that came from calloc while no allocator existed; nothing otherwise.
void QCRAllocatorFree(QCRAllocator* allocator, void* memory);

}  // namespace kv::quenda
