/*
 * Records exceptions into crash report files. QCRExceptionInitialize installs QCRTerminateHandler,
 * which rethrows the active C++ exception to name it and hands it to QCRExceptionRecord before
 * chaining to any earlier handler and aborting. QCRExceptionRecord sends fatal kinds to the
 * exception file on the exception queue, followed by QCRHandler with the raising thread, and
 * custom kinds to the user-logging A/B files; QCRExceptionWrite lays out the section each path
 * writes. On-demand recording copies the current report directory under a new execution ID and
 * writes counters, an optional fatal marker and the exception into the copy.
 */
#include "quenda/crashnest/qcr_exception.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_handler.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_process.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_symbolication.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// An absent text is passed on as null, not as an empty string.
const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::string demangledTypeName(const std::type_info* type) {
  const char* raw = type != nullptr ? type->name() : "";
  // A null type demangles the empty string; when demangling fails the raw mangled name is kept.
  return QCRDemangleCppSymbol(raw).value_or(raw);
}

// Runs `block` on the exception queue and waits; inline without one or when already there.
void onExceptionQueue(const std::function<void()>& block) {
  platform::SerialQueue* queue = QCRExceptionQueue();
  // A sync that reports failure also falls back to running inline, and the current-queue check
  // keeps a block from waiting on its own queue.
  if (queue == nullptr || queue->isCurrent() || !queue->sync(block)) block();
}

void recordFatal(QCRFile* file, int type, const std::optional<std::string>& name,
                 const std::optional<std::string>& reason, const std::vector<QNDStackFrame>& frames, pid_t thread,
                 bool suspend) {
  QCRExceptionWrite(file, type, textOrNull(name), textOrNull(reason), frames, nullptr);
  QCRHandler(file, thread, nullptr, suspend);
}

// Records the exception being handled by the terminate handler (rethrown and caught by kind).
void catchAndRecordActiveException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  // Null means no exception is being handled, as when std::terminate is called directly.
  if (type == nullptr) {
    QCRSDKLogWarn("no active exception\n");
    return;
  }
  // A type pointer below kQCRMinimumValidAddress is refused before anything reads through it.
  if (reinterpret_cast<std::uintptr_t>(type) < kQCRMinimumValidAddress) {
    QCRSDKLogWarn("Error: invalid parameter\n");
    return;
  }
  QCRSDKLogWarn("Recording exception of type '%s'\n", type->name());
  std::string name;
  std::string reason;
  try {
    // Rethrowing sorts the exception by kind, and clause order matters: std::bad_alloc gets a
    // fixed name before the std::exception clause would name a subclass by its dynamic type, such
    // as a thrown std::runtime_error reported as std::runtime_error. The catch-all leaves the
    // reason empty.
    throw;
  } catch (const char* text) {
    name = "const char *";
    reason = text != nullptr ? text : "";
  } catch (const std::string& text) {
    name = "std::string";
    reason = text;
  } catch (const std::bad_alloc& error) {
    name = "std::bad_alloc";
    reason = error.what();
  } catch (const std::exception& error) {
    name = demangledTypeName(&typeid(error));
    reason = error.what();
  } catch (...) {
    name = demangledTypeName(type);
  }
  // Recorded as a C++ exception, so QCRExceptionRecord takes the fatal path; no frames are passed.
  QCRExceptionRecord(kQCRExceptionTypeCpp, name, reason, {}, nullptr);
}

}  // namespace

const char* QCRExceptionNameForType(int type) {
  switch (type) {
    case kQCRExceptionTypeObjectiveC: return "objective-c";
    case kQCRExceptionTypeCpp: return "c++";
    case kQCRExceptionTypeCustom: return "custom";
    default: return "unknown";
  }
}

void QCRExceptionInitialize(QCRExceptionState* state, std::atomic<std::uint32_t>* custom_exception_count) {
  if (state == nullptr) return;
  if (state->path != nullptr && ::unlink(state->path) != 0 && errno != ENOENT) {
    QCRSDKLogWarn("Unable to reset the exception file %s\n", std::strerror(errno));
  }
  std::terminate_handler previous = std::set_terminate(QCRTerminateHandler);
  // On a repeated initialization set_terminate hands back this handler itself; storing null then
  // keeps the terminate handler from chaining to itself.
  state->originalTerminateHandler = previous == QCRTerminateHandler ? nullptr : previous;
  if (custom_exception_count != nullptr) custom_exception_count->store(0);
}

void QCRTerminateHandler() {
  QCRSDKLogWarn("C++ terminate handler invoked\n");
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  std::terminate_handler previous = readonly != nullptr ? readonly->exception.originalTerminateHandler : nullptr;
  if (previous == QCRTerminateHandler) {
    QCRSDKLogWarn("Error: original handler was set recursively\n");
    previous = nullptr;
  }
  if (previous != nullptr) {
    QCRSDKLogWarn("restoring pre-existing handler\n");
    // set_terminate returns the handler it replaced; getting back the previous handler means it
    // was already restored, so this pass aborts at once instead of recording again.
    if (std::set_terminate(previous) == previous) {
      QCRSDKLogWarn("handler has already been restored, aborting\n");
      std::abort();
    }
  }
  // Recording comes before the chained handler because a terminate handler is not expected to
  // return.
  catchAndRecordActiveException();
  if (previous != nullptr) {
    QCRSDKLogWarn("invoking pre-existing handler\n");
    previous();
  }
  QCRSDKLogWarn("aborting\n");
  std::abort();
}

void QCRExceptionWrite(QCRFile* file, int type, const char* name, const char* reason,
                       const std::vector<QNDStackFrame>& frames, const char* rollouts) {
  // Writes one section: type name, hex-encoded name and reason, Unix time in seconds, an optional
  // frames array and the rollouts entry.
  QCRFileWriteSectionStart(file, "exception");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryString(file, "type", QCRExceptionNameForType(type));
  QCRFileWriteHashEntryHexEncodedString(file, "name", name);
  QCRFileWriteHashEntryHexEncodedString(file, "reason", reason);
  QCRFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(std::time(nullptr)));
  // With no frames the key is left out entirely; within a frame, pc, offset and line are always
  // written and symbol, library and file only when known.
  if (!frames.empty()) {
    QCRFileWriteHashKey(file, "frames");
    QCRFileWriteArrayStart(file);
    for (const QNDStackFrame& frame : frames) {
      QCRFileWriteHashStart(file);
      QCRFileWriteHashEntryUint64(file, "pc", frame.address);
      if (frame.symbol) QCRFileWriteHashEntryHexEncodedString(file, "symbol", frame.symbol->c_str());
      QCRFileWriteHashEntryUint64(file, "offset", frame.offset);
      if (frame.library) QCRFileWriteHashEntryHexEncodedString(file, "library", frame.library->c_str());
      if (frame.fileName) QCRFileWriteHashEntryHexEncodedString(file, "file", frame.fileName->c_str());
      QCRFileWriteHashEntryUint64(file, "line", frame.lineNumber);
      QCRFileWriteHashEnd(file);
    }
    QCRFileWriteArrayEnd(file);
  }
  QCRFileWriteHashEntryRollouts(file, rollouts);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

void QCRExceptionRecord(int type, const std::optional<std::string>& name, const std::optional<std::string>& reason,
                        const std::vector<QNDStackFrame>& frames, const char* rollouts) {
  if (!QCRContextIsInitialized()) return;
  // Any type other than Objective-C and C++, custom included, goes to the custom-exception files.
  const bool fatal = type == kQCRExceptionTypeObjectiveC || type == kQCRExceptionTypeCpp;
  QCRSDKLogWarn("Recording an exception structure (%d)\n", fatal ? 1 : 0);
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  if (fatal) {
    // The thread that raised it is the crashed one, wherever the recording runs.
    const pid_t thread = QCRCurrentThreadId();
    // The block captures locals by reference, which relies on onExceptionQueue not returning
    // before the block has run, on the queue or on this thread.
    onExceptionQueue([&] {
      QCRFile file;
      if (!QCRFileInitWithPath(&file, readonly->exception.path, false)) {
        QCRSDKLogWarn("Unable to open exception file\n");
        return;
      }
      recordFatal(&file, type, name, reason, frames, thread, true);
      QCRFileClose(&file);
    });
  } else {
    QCRUserLoggingWriteAndCheckABFiles(&readonly->logging.customExceptionStorage,
                                       &writable->logging.activeCustomExceptionPath, [&](QCRFile* file) {
                                         QCRExceptionWrite(file, type, textOrNull(name), textOrNull(reason), frames,
                                                           rollouts);
                                       });
  }
  QCRSDKLogWarn("Finished recording an exception structure\n");
}

void QCRExceptionRecordModel(const QNDExceptionModel& model, const char* rollouts) {
  // An absent reason becomes an empty string, so it is written as empty text rather than passed as
  // null.
  QCRExceptionRecord(kQCRExceptionTypeCustom, model.name, model.reason.value_or(""), model.stackTrace, rollouts);
}

std::optional<std::string> QCRExceptionRecordOnDemand(int type, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& reason,
                                                      const std::vector<QNDStackFrame>& frames, bool fatal,
                                                      int recorded_count, int dropped_count,
                                                      bool suspend_other_threads) {
  if (!QCRContextIsInitialized()) return std::nullopt;
  QCRSDKLogWarn("Recording an exception structure on demand\n");
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  namespace fs = std::filesystem;
  // A null reportPath yields an empty path, which is caught only after the copy attempt below.
  const fs::path current = readonly->reportPath != nullptr ? readonly->reportPath : "";
  const fs::path report = current.parent_path() / QCRExecutionIdentifierModel().executionID;
  std::error_code error;
  fs::copy(current, report, fs::copy_options::recursive, error);
  if (current.empty() || error) {
    QCRSDKLogWarn("Unable to create a new report to record on-demand exeption.");
    return std::nullopt;
  }
  // The A/B custom exception files are removed from the current report after copying, so the copy
  // keeps them and the current report restarts at a count of 0.
  for (const char* name_of_file : {"custom_exception_a.qcrrecord", "custom_exception_b.qcrrecord"}) {
    QCRUnlinkIfExists((current / name_of_file).c_str());
  }
  writable->logging.customExceptionCount.store(0);

  QCRFile kv;
  if (!QCRFileInitWithPath(&kv, (report / "internal_incremental_kv.qcrrecord").c_str(), false)) {
    QCRSDKLogError("Unable to open k-v file\n");
    return std::nullopt;
  }
  // Each counter becomes its own kv section whose value is decimal text, so a recorded_count of 3
  // is written as "3".
  const std::pair<const char*, int> counters[] = {{"com.crashnest.on-demand.recorded-exceptions", recorded_count},
                                                  {"com.crashnest.on-demand.dropped-exceptions", dropped_count}};
  for (const auto& [key, value] : counters) {
    QCRFileWriteSectionStart(&kv, "kv");
    QCRFileWriteHashStart(&kv);
    QCRFileWriteHashEntryHexEncodedString(&kv, "key", key);
    QCRFileWriteHashEntryHexEncodedString(&kv, "value", std::to_string(value).c_str());
    QCRFileWriteHashEnd(&kv);
    QCRFileWriteSectionEnd(&kv);
  }
  QCRFileClose(&kv);

  fs::path target = report / "custom_exception_a.qcrrecord";
  // A fatal on-demand exception goes to exception.qcrrecord beside an empty marker file; failing
  // to create the marker is only logged.
  if (fatal) {
    QCRFile marker;
    if (QCRFileInitWithPath(&marker, (report / kQCRCustomFatalMarkerFileName).c_str(), false)) {
      QCRFileClose(&marker);
    } else {
      QCRSDKLogWarn("Unable to create custom exception file. On demand exception will not be logged with analytics.");
    }
    target = report / "exception.qcrrecord";
  }
  QCRFile file;
  if (!QCRFileInitWithPath(&file, target.c_str(), false)) {
    QCRSDKLogWarn("Unable to open log file for on demand custom exception\n");
    return std::nullopt;
  }
  QCRExceptionWrite(&file, type, textOrNull(name), textOrNull(reason), frames, nullptr);
  // Unlike the fatal path, the calling thread is the one recorded and the caller decides whether
  // other threads are suspended.
  QCRHandler(&file, QCRCurrentThreadId(), nullptr, suspend_other_threads);
  QCRFileClose(&file);
  QCRSDKLogWarn("Finished recording on demand exception structure\n");
  return report.string();
}

std::optional<std::string> QCRExceptionRecordOnDemandModel(const QNDExceptionModel& model, int recorded_count,
                                                           int dropped_count, bool suspend_other_threads) {
  return QCRExceptionRecordOnDemand(kQCRExceptionTypeCustom, model.name, model.reason.value_or(""), model.stackTrace,
                                    model.isFatal, recorded_count, dropped_count, suspend_other_threads);
}

void QCRExceptionCheckHandlers() {
  // No check while a debugger is attached; when the installed handler is another one, its symbol
  // and image are looked up for the warning and stay "(null)" when the lookup gives nothing.
  if (QCRProcessDebuggerAttached()) return;
  std::terminate_handler current = std::get_terminate();
  if (current == QCRTerminateHandler) return;
  std::string symbol = "(null)";
  std::string library = "(null)";
  QCRLookupFunctionPointer(reinterpret_cast<const void*>(current),
                           [&](const std::optional<std::string>& name, const std::optional<std::string>& image) {
                             if (name) symbol = *name;
                             if (image) library = *image;
                           });
  QCRWarningLog("Warning: std::get_terminate is '{}' in '{}'", symbol, library);
}

// When uncaught under QCRTerminateHandler, the string literal lands in the const char * clause of
// its rethrow, giving the name "const char *" and this text as the reason.
void QCRExceptionRaiseTestCppException() { throw "Crashnest C++ Test Exception"; }

}  // namespace kv::quenda
