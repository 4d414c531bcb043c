#include "quenda/crashnest/qcr_mach_exception.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace {

QCRMachPorts* port_layer = nullptr;

template <typename T>
T readAt(const std::uint8_t* bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

template <typename T>
void writeAt(std::uint8_t* bytes, std::size_t offset, T value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

// Header: bits, size, remote (reply) port, local port, voucher, identifier.
constexpr std::size_t kHeaderSize = 24;
// A port descriptor: name, two pads, disposition, type.
constexpr std::size_t kPortDescriptorSize = 12;
constexpr std::size_t kNDRSize = 8;
// Little-endian integers, everything else zero.
constexpr std::uint8_t kNDRRecord[kNDRSize] = {0, 0, 0, 0, 1, 0, 0, 0};

const char* breakpointCodeName(std::int64_t code) {
  switch (code) {
    case 0: return "EXC_I386_DIVERR";
    case 1: return "EXC_I386_SGLSTP";
    case 2: return "EXC_I386_NMIFLT";
    case 3: return "EXC_I386_BPTFLT";
    case 4: return "EXC_I386_INTOFLT";
    case 5: return "EXC_I386_BOUNDFLT";
    case 6: return "EXC_I386_INVOPFLT";
    case 7: return "EXC_I386_NOEXTFLT";
    case 9: return "EXC_I386_EXTOVRFLT";
    case 10: return "EXC_I386_INVTSSFLT";
    case 11: return "EXC_I386_SEGNPFLT";
    case 12: return "EXC_I386_STKFLT";
    case 13: return "EXC_I386_GPFLT";
    case 14: return "EXC_I386_PGFLT";
    case 16: return "EXC_I386_EXTERRFLT";
    case 17: return "EXC_I386_ALIGNFLT";
    case 32: return "EXC_I386_ENOEXTFLT";
    case 33: return "EXC_I386_ENDPERR";
    default: return nullptr;
  }
}

const char* arithmeticCodeName(std::int64_t code) {
  static constexpr const char* kNames[] = {"EXC_I386_DIV",    "EXC_I386_INTO",  "EXC_I386_NOEXT", "EXC_I386_EXTOVR",
                                           "EXC_I386_EXTERR", "EXC_I386_EMERR", "EXC_I386_BOUND", "EXC_I386_SSEEXTERR"};
  return code >= 1 && code <= 8 ? kNames[code - 1] : nullptr;
}

}  // namespace

QCRMachExceptionNames QCRMachExceptionNameLookup(std::int64_t exception, std::int64_t code) {
  switch (exception) {
    case 1:
      return {"EXC_BAD_ACCESS", code == 2 ? "KERN_PROTECTION_FAILURE" : code == 1 ? "KERN_INVALID_ADDRESS" : nullptr};
    case 2: return {"EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"};
    case 3: return {"EXC_ARITHMETIC", arithmeticCodeName(code)};
    case 6: return {"EXC_BREAKPOINT", breakpointCodeName(code)};
    case 12: return {"EXC_GUARD", nullptr};
    default: return {};
  }
}

std::uint32_t QCRMachExceptionMaskForSignal(int signal_number) {
  switch (signal_number) {
    case SIGILL: return 0x4;
    case SIGTRAP: return 0x40;
    case SIGABRT:
    case SIGSYS: return 0x400;
    case SIGFPE: return 0x8;
    case SIGBUS:
    case SIGSEGV: return 0x2;
    default: return 0;
  }
}

void QCRMachExceptionSetPorts(QCRMachPorts* ports) { port_layer = ports; }

void QCRMachExceptionInit(QCRMachExceptionState* state) {
  if (state == nullptr) return;
  if (state->path != nullptr && ::unlink(state->path) != 0 && errno != ENOENT) {
    QCRSDKLogWarn("Unable to reset the mach exception file %s\n", std::strerror(errno));
  }
  QCRMachPorts* ports = port_layer;
  if (ports == nullptr) {
    QCRSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  std::uint32_t port = 0;
  if (const int result = ports->allocateReceivePort(&port); result != 0) {
    QCRSDKLogWarn("Error: mach_port_allocate failed %d\n", result);
    QCRSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  if (const int result = ports->insertSendRight(port); result != 0) {
    QCRSDKLogWarn("Error: mach_port_insert_right failed %d\n", result);
    ports->releasePort(port);
    QCRSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  state->port = port;
  state->mask = kQCRMachExceptionMask;
  state->savedPortCount = kQCRMachExceptionMaxSavedPorts;
  const std::uint32_t behavior = state->behavior | kQCRMachExceptionCodes64;
  if (const int result = ports->swapExceptionPorts(state->mask, port, behavior, kQCRMachThreadStateNone,
                                                   state->savedPorts, &state->savedPortCount);
      result != 0) {
    QCRSDKLogWarn("Error: task_swap_exception_ports %d\n", result);
    state->savedPortCount = 0;
    QCRSDKLogWarn("Unable to register mach exception handler\n");
    return;
  }
  if (state->savedPortCount > kQCRMachExceptionMaxSavedPorts) state->savedPortCount = kQCRMachExceptionMaxSavedPorts;
  for (std::uint32_t i = 0; i < state->savedPortCount; ++i) {
    const QCRMachSavedPort& saved = state->savedPorts[i];
    QCRSDKLogWarn("original 0x%x 0x%x 0x%x 0x%x\n", saved.port, saved.mask, saved.behavior, saved.flavor);
  }
  if (!ports->startServerThread(state)) {
    QCRSDKLogWarn("Unable to start thread\n");
    QCRMachExceptionUnregister(ports, state);
  }
}

bool QCRMachExceptionUnregister(QCRMachPorts* ports, const QCRMachExceptionState* state) {
  if (ports == nullptr || state == nullptr) return false;
  std::uint32_t mask = state->mask;
  for (std::uint32_t i = 0; i < state->savedPortCount && i < kQCRMachExceptionMaxSavedPorts; ++i) {
    const QCRMachSavedPort& saved = state->savedPorts[i];
    if (ports->setExceptionPorts(saved.mask, saved.port, saved.behavior, saved.flavor) != 0) {
      QCRSDKLogWarn("unable to restore original port: %d", static_cast<int>(saved.port));
    }
    mask &= ~saved.mask;
  }
  if (ports->setExceptionPorts(mask, 0, state->behavior | kQCRMachExceptionCodes64, kQCRMachThreadStateNone) != 0) {
    QCRSDKLogWarn("unable to unset unregistered mask: 0x%x", mask);
    return false;
  }
  return true;
}

bool QCRMachExceptionCheckHandlers() { return QCRProcessDebuggerAttached(); }

bool QCRMachExceptionParseRequest(const std::uint8_t* bytes, std::size_t length, std::uint32_t behavior,
                                  QCRMachExceptionRequest* request) {
  if (bytes == nullptr || request == nullptr) return false;
  const bool identity = (behavior & ~kQCRMachExceptionCodes64) == kQCRMachExceptionBehaviorIdentityProtected;
  // Header, descriptor count, one or two port descriptors, the data representation record.
  const std::size_t fixed = kHeaderSize + 4 + (identity ? 1 : 2) * kPortDescriptorSize + kNDRSize;
  const std::size_t codes_at = fixed + (identity ? 8 : 0) + 8;
  if (length < codes_at) return false;
  QCRMachExceptionRequest out;
  out.bits = readAt<std::uint32_t>(bytes, 0);
  out.size = readAt<std::uint32_t>(bytes, 4);
  out.replyPort = readAt<std::uint32_t>(bytes, 8);
  out.localPort = readAt<std::uint32_t>(bytes, 12);
  out.id = readAt<std::int32_t>(bytes, 20);
  std::size_t offset = kHeaderSize + 4;
  if (identity) {
    out.taskIdToken = readAt<std::uint32_t>(bytes, offset);
    offset += kPortDescriptorSize + kNDRSize;
    out.threadId = readAt<std::uint64_t>(bytes, offset);
    offset += 8;
  } else {
    out.threadPort = readAt<std::uint32_t>(bytes, offset);
    out.taskPort = readAt<std::uint32_t>(bytes, offset + kPortDescriptorSize);
    offset += 2 * kPortDescriptorSize + kNDRSize;
  }
  out.exception = readAt<std::int32_t>(bytes, offset);
  out.codeCount = readAt<std::uint32_t>(bytes, offset + 4);
  offset += 8;
  if (out.codeCount > 2 || length < offset + 8 * out.codeCount) return false;
  for (std::uint32_t i = 0; i < out.codeCount; ++i) out.codes[i] = readAt<std::int64_t>(bytes, offset + 8 * i);
  *request = out;
  return true;
}

void QCRMachExceptionBuildReply(const QCRMachExceptionRequest& request, std::int32_t return_code,
                                std::uint8_t (&reply)[kQCRMachExceptionReplySize]) {
  std::memset(reply, 0, sizeof reply);
  // The remote disposition is the low five bits; the reply carries no local port.
  writeAt<std::uint32_t>(reply, 0, request.bits & 0x1f);
  writeAt<std::uint32_t>(reply, 4, static_cast<std::uint32_t>(kQCRMachExceptionReplySize));
  writeAt<std::uint32_t>(reply, 8, request.replyPort);
  writeAt<std::int32_t>(reply, 20, request.id + 100);
  std::memcpy(reply + kHeaderSize, kNDRRecord, kNDRSize);
  writeAt<std::int32_t>(reply, kHeaderSize + kNDRSize, return_code);
}

}  // namespace kv::quenda
