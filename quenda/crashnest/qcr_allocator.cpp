#include "quenda/crashnest/qcr_allocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

std::size_t QCRAllocatorRegionSize(std::size_t requested, std::size_t page_size) {
  if (requested == 0 || page_size == 0) return 0;
  return page_size * (requested / page_size + 1);
}

std::size_t QCRAllocatorRoundedSize(std::size_t size) {
  return (size + kQCRAllocationAlignment - 1) & ~(kQCRAllocationAlignment - 1);
}

QCRAllocator* QCRAllocatorCreate(std::size_t writable_size, std::size_t readable_size) {
  const std::size_t page = QCRHostGetPageSize();
  const std::size_t writable = QCRAllocatorRegionSize(writable_size, page);
  const std::size_t readable = QCRAllocatorRegionSize(readable_size + QCRAllocatorRoundedSize(sizeof(QCRAllocator)), page);
  const std::size_t total = page + writable + page + readable + page;

  void* buffer = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) {
    QCRSDKLogError("Mapping failed %s\n", std::strerror(errno));
    return nullptr;
  }
  auto* bytes = static_cast<char*>(buffer);
  char* writable_start = bytes + page;
  char* middle_guard = writable_start + writable;
  char* readable_start = middle_guard + page;
  char* last_guard = readable_start + readable;
  QCRSDKLogInfo("Mapping: %p %p %p, total: %lu K\n", buffer, writable_start, readable_start,
                static_cast<unsigned long>(total / 1024));

  if (::mprotect(bytes, page, PROT_NONE) != 0) {
    QCRSDKLogError("First guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(middle_guard, page, PROT_NONE) != 0) {
    QCRSDKLogError("Middle guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(last_guard, page, PROT_NONE) != 0) {
    QCRSDKLogError("Last guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }

  // The record itself is the read-only region's first allocation.
  auto* allocator = new (readable_start) QCRAllocator();
  allocator->buffer = buffer;
  allocator->bufferSize = total;
  allocator->writableRegion.size = writable;
  allocator->writableRegion.start = reinterpret_cast<std::uintptr_t>(writable_start);
  allocator->writableRegion.cursor.store(allocator->writableRegion.start);
  allocator->readableRegion.size = readable;
  allocator->readableRegion.start = reinterpret_cast<std::uintptr_t>(readable_start);
  allocator->readableRegion.cursor.store(allocator->readableRegion.start + QCRAllocatorRoundedSize(sizeof(QCRAllocator)));
  QCRSDKLogDebug("Allocator successfully created %p", allocator);
  return allocator;
}

void* QCRAllocatorSafeAllocateFromRegion(QCRAllocatorRegion* region, std::size_t size) {
  if (region == nullptr) return nullptr;
  const std::size_t rounded = QCRAllocatorRoundedSize(size);
  std::uintptr_t old_cursor = region->cursor.load();
  for (;;) {
    if (rounded + (old_cursor - region->start) > region->size) return nullptr;
    if (region->cursor.compare_exchange_weak(old_cursor, old_cursor + rounded)) {
      return reinterpret_cast<void*>(old_cursor);
    }
  }
}

namespace {

void* fallbackCalloc(std::size_t size) {
  void* memory = std::calloc(1, size == 0 ? 1 : size);
  if (memory == nullptr) QCRSDKLogWarn("Unable to calloc in QCRAllocatorSafeAllocate\n");
  return memory;
}

}  // namespace

void* QCRAllocatorSafeAllocate(QCRAllocator* allocator, std::size_t size, int type) {
  if (allocator == nullptr) {
    QCRSDKLogWarn("Allocator invalid, falling back to calloc\n");
    return fallbackCalloc(size);
  }
  QCRAllocatorRegion* region = nullptr;
  if (type == kQCRAllocationTypeReadOnly) {
    if (allocator->protectionEnabled.load()) {
      QCRSDKLogWarn("Allocator already protected, falling back to calloc\n");
      return fallbackCalloc(size);
    }
    region = &allocator->readableRegion;
  } else if (type == kQCRAllocationTypeWritable) {
    region = &allocator->writableRegion;
  } else {
    return nullptr;
  }
  void* memory = QCRAllocatorSafeAllocateFromRegion(region, size);
  if (memory != nullptr) return memory;
  QCRSDKLogWarn("Unable to allocate sufficient memory, falling back to calloc\n");
  memory = std::calloc(1, size == 0 ? 1 : size);
  if (memory == nullptr) QCRSDKLogWarn("Unable to calloc in QCRAllocatorSafeAllocateFromRegion\n");
  return memory;
}

bool QCRAllocatorProtect(QCRAllocator* allocator) {
  if (allocator == nullptr) {
    QCRSDKLogError("Invalid allocator");
    return false;
  }
  if (allocator->protectionEnabled.load()) {
    QCRSDKLogWarn("Write protection already enabled");
    return true;
  }
  allocator->protectionEnabled.store(true);
  return ::mprotect(reinterpret_cast<void*>(allocator->readableRegion.start), allocator->readableRegion.size,
                    PROT_READ) == 0;
}

bool QCRAllocatorUnprotect(QCRAllocator* allocator) {
  if (allocator == nullptr) return false;
  if (::mprotect(reinterpret_cast<void*>(allocator->readableRegion.start), allocator->readableRegion.size,
                 PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  allocator->protectionEnabled.store(false);
  return true;
}

void QCRAllocatorDestroy(QCRAllocator*) {}

void QCRAllocatorFree(QCRAllocator* allocator, void* memory) {
  if (allocator == nullptr) std::free(memory);
}

}  // namespace kv::quenda
