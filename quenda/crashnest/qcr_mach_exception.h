#pragma once

// The Mach exception path of the crash reporter, reduced to what this platform can have. Linux
// has no task exception ports: QCRMachExceptionInit finds no port layer, writes "Unable to
// register mach exception handler" to the SDK log and starts nothing; signals catch every crash.
// What is kept and tested is the pure part: the exception names and masks, the bookkeeping of the
// saved exception ports (over a port layer that tests fake), and the byte layouts of the
// exception request and its reply.

#include <cstddef>
#include <cstdint>

#include "quenda/crashnest/qcr_context.h"

namespace kv::quenda {

// Bad access, bad instruction, arithmetic, breakpoint and guard.
inline constexpr std::uint32_t kQCRMachExceptionMask = 0x104E;
// Behaviours: default and identity-protected; always combined with the 64-bit codes flag.
inline constexpr std::uint32_t kQCRMachExceptionBehaviorDefault = 1;
inline constexpr std::uint32_t kQCRMachExceptionBehaviorIdentityProtected = 4;
inline constexpr std::uint32_t kQCRMachExceptionCodes64 = 0x80000000u;
// The no-thread-state flavour of this processor.
inline constexpr std::uint32_t kQCRMachThreadStateNone = 13;
// The largest request the server receives and the size of its reply.
inline constexpr std::size_t kQCRMachExceptionRequestMaxSize = 92;
inline constexpr std::size_t kQCRMachExceptionReplySize = 36;

struct QCRMachExceptionNames {
  const char* name = nullptr;
  const char* codeName = nullptr;
};
// The exception's name and the name of its first code; null where the table has none.
QCRMachExceptionNames QCRMachExceptionNameLookup(std::int64_t exception, std::int64_t code);
// The mask covering a signal: SIGILL 0x4, SIGTRAP 0x40, SIGABRT and SIGSYS 0x400, SIGFPE 0x8,
// SIGBUS and SIGSEGV 0x2; 0 for any other.
std::uint32_t QCRMachExceptionMaskForSignal(int signal_number);

// The task's exception ports. Results are kernel return codes (0 success).
class QCRMachPorts {
 public:
  virtual ~QCRMachPorts() = default;
  virtual int allocateReceivePort(std::uint32_t* port) = 0;
  virtual int insertSendRight(std::uint32_t port) = 0;
  virtual void releasePort(std::uint32_t port) = 0;
  // Sets `port` for `mask` and hands back the entries it replaced (at most 14).
  virtual int swapExceptionPorts(std::uint32_t mask, std::uint32_t port, std::uint32_t behavior, std::uint32_t flavor,
                                 QCRMachSavedPort* saved, std::uint32_t* saved_count) = 0;
  virtual int setExceptionPorts(std::uint32_t mask, std::uint32_t port, std::uint32_t behavior,
                                std::uint32_t flavor) = 0;
  // Starts the detached server thread on the context's spare stack; false when it cannot.
  virtual bool startServerThread(QCRMachExceptionState* state) = 0;
};

// The port layer QCRMachExceptionInit uses; none on this platform. Tests put a fake in place.
void QCRMachExceptionSetPorts(QCRMachPorts* ports);

// Removes an old "mach_exception.qcrrecord", then registers the exception server through the
// port layer: receive port, send right, swap of the task's ports (the originals saved in
// `state`), server thread. Any failure writes "Unable to register mach exception handler".
void QCRMachExceptionInit(QCRMachExceptionState* state);
// Puts each saved entry back for its mask, then sets the bits of `state->mask` that no entry
// covered to no port. The result of that last step.
bool QCRMachExceptionUnregister(QCRMachPorts* ports, const QCRMachExceptionState* state);
// Whether a debugger is attached; no other check.
bool QCRMachExceptionCheckHandlers();

// An exception request as the server receives it (64-bit codes), in either behaviour's layout.
struct QCRMachExceptionRequest {
  std::uint32_t bits = 0;
  std::uint32_t size = 0;
  std::uint32_t replyPort = 0;
  std::uint32_t localPort = 0;
  std::int32_t id = 0;
  // Default behaviour: the ports of the faulting thread and its task.
  std::uint32_t threadPort = 0;
  std::uint32_t taskPort = 0;
  // Identity-protected behaviour: the thread's identifier and the task's identity token.
  std::uint64_t threadId = 0;
  std::uint32_t taskIdToken = 0;
  std::int32_t exception = 0;
  std::uint32_t codeCount = 0;
  std::int64_t codes[2] = {};
};

// Reads a request of `length` bytes laid out for `behavior` (1 or 4). False when it is too short
// for its layout or claims more than two codes.
bool QCRMachExceptionParseRequest(const std::uint8_t* bytes, std::size_t length, std::uint32_t behavior,
                                  QCRMachExceptionRequest* request);
// The 36-byte reply: header to the request's reply port with its reply disposition, identifier
// of the request plus 100, the standard data representation record, the return code.
void QCRMachExceptionBuildReply(const QCRMachExceptionRequest& request, std::int32_t return_code,
                                std::uint8_t (&reply)[kQCRMachExceptionReplySize]);

}  // namespace kv::quenda
