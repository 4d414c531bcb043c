#include "quenda/crashnest/qcr_utilities.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_platform_linux.h"

namespace kv::quenda {

const char* QCRDupString(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  // Into the crash-time context's read-only region while it takes allocations.
  auto* copy = static_cast<char*>(qcrContext.allocator != nullptr
                                      ? QCRAllocatorSafeAllocate(qcrContext.allocator, size, kQCRAllocationTypeReadOnly)
                                      : std::calloc(size, 1));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

bool QCRUnlinkIfExists(const char* path) {
  if (path == nullptr) return false;
  return ::unlink(path) == 0 || errno == ENOENT;
}

bool QCRReadMemory(const void* source, void* destination, std::size_t length) {
  return QCRCheckedRead(source, destination, length);
}

bool QCRReadString(const void* source, const char** start, std::size_t max_length) {
  if (reinterpret_cast<std::uintptr_t>(source) < kQCRMinimumValidAddress) return false;
  const auto* bytes = static_cast<const char*>(source);
  for (std::size_t i = 0; i < max_length; ++i) {
    char c = 0;
    if (!QCRCheckedRead(bytes + i, &c, 1)) return false;
    if (c == '\0') break;
  }
  if (start != nullptr) *start = bytes;
  return true;
}

void QCRRedactUUID(std::string* text) {
  if (text == nullptr) return;
  for (std::size_t open = text->find('('); open != std::string::npos; open = text->find('(', open + 1)) {
    const std::size_t close = text->find(')', open + 1);
    if (close == std::string::npos) return;
    if (close - open != 37) continue;
    for (std::size_t i = open + 1; i < close; ++i) {
      if ((*text)[i] != '-') (*text)[i] = '*';
    }
    return;
  }
}

std::string QCRNormalizeUUID(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (char c : text) {
    if (c != '-') normalized.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return normalized;
}

std::uint8_t QCRNybbleFromChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 255;
}

void QCRLookupFunctionPointer(
    const void* address,
    const std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)>& block) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0) {
    block(std::nullopt, std::nullopt);
    return;
  }
  block(std::string(info.dli_sname ? info.dli_sname : "unknown"), std::string(info.dli_fname ? info.dli_fname : "unknown"));
}

void QCRDispatchAfter(float seconds, platform::Executor& queue, platform::Executor::Task block) {
  const float nanoseconds = seconds * 1e9f;
  queue.post_after(static_cast<double>(nanoseconds) / 1e9, std::move(block));
}

std::uintptr_t QCRThreadContextGetPC(const ucontext_t* context) {
  return context ? static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
}
void QCRThreadContextSetPC(ucontext_t* context, std::uintptr_t value) {
  if (context) context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(value);
}
std::uintptr_t QCRThreadContextGetStackPointer(const ucontext_t* context) {
  return context ? static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]) : 0;
}
void QCRThreadContextSetStackPointer(ucontext_t* context, std::uintptr_t value) {
  if (context) context->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(value);
}
std::uintptr_t QCRThreadContextGetFramePointer(const ucontext_t* context) {
  return context ? static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RBP]) : 0;
}
void QCRThreadContextSetFramePointer(ucontext_t* context, std::uintptr_t value) {
  if (context) context->uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(value);
}
std::uintptr_t QCRThreadContextGetLinkRegister(const ucontext_t*) { return 0; }
void QCRThreadContextSetLinkRegister(ucontext_t*, std::uintptr_t) {}

}  // namespace kv::quenda
