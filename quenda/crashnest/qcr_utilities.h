#pragma once

// Memory, string, UUID, symbol and scheduling helpers of the crash-capture core. The checked
// reads are async-signal-safe (see qcr_platform_linux.h); the rest is for the normal program.

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/executor.h"

namespace kv::quenda {

// A copy of `text` with its terminating zero that lives for the process; null for null. Taken
// from the crash-time context's read-only region while that exists and is not yet protected.
const char* QCRDupString(const char* text);
// Removes the file; a missing file counts as success.
bool QCRUnlinkIfExists(const char* path);
// Copies `length` bytes from `source` when all are readable; false, never faulting, otherwise
// (also for a source below the first page). Async-signal-safe.
bool QCRReadMemory(const void* source, void* destination, std::size_t length);
// True when a terminating zero is readable within `max_length` bytes of `source`, or all
// `max_length` bytes are; `start` then receives the source. Async-signal-safe.
bool QCRReadString(const void* source, const char** start, std::size_t max_length);

// Replaces every character but "-" between the first "(" whose ")" lies 37 characters further
// (a parenthesised UUID) with "*"; nothing for null or when there is none.
void QCRRedactUUID(std::string* text);
// Without dashes, lower case.
std::string QCRNormalizeUUID(const std::string& text);
// 0 to 15 for a hex digit of either case, 255 for anything else. Async-signal-safe.
std::uint8_t QCRNybbleFromChar(char c);

// Calls `block` with the symbol name and image path of the symbol containing `address` ("unknown"
// for what the loader does not name); with neither when the loader knows nothing of it.
void QCRLookupFunctionPointer(
    const void* address,
    const std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)>& block);

// Runs `block` on `queue` after `seconds`.
void QCRDispatchAfter(float seconds, platform::Executor& queue, platform::Executor::Task block);

// rip, rsp and rbp of a thread's saved state; the getters give 0 for a null state.
std::uintptr_t QCRThreadContextGetPC(const ucontext_t* context);
void QCRThreadContextSetPC(ucontext_t* context, std::uintptr_t value);
std::uintptr_t QCRThreadContextGetStackPointer(const ucontext_t* context);
void QCRThreadContextSetStackPointer(ucontext_t* context, std::uintptr_t value);
std::uintptr_t QCRThreadContextGetFramePointer(const ucontext_t* context);
void QCRThreadContextSetFramePointer(ucontext_t* context, std::uintptr_t value);
// This processor has no link register: 0, and the setter does nothing.
std::uintptr_t QCRThreadContextGetLinkRegister(const ucontext_t* context);
void QCRThreadContextSetLinkRegister(ucontext_t* context, std::uintptr_t value);

}  // namespace kv::quenda
