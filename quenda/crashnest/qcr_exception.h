#pragma once

// Uncaught C++ exceptions, and exceptions the program records itself.
//
// - The C++ terminate handler records the exception that is about to end the process into
//   "exception.qcrrecord" (its type name demangled, its message), with the whole process
//   (QCRHandler), then hands over to the terminate handler installed before ours. The abort that
//   follows reaches the signal handler, which records the signal too, into its own file.
// - Fatal exceptions (Objective-C, C++) are recorded on the reporter's ".exception" queue, with the
//   calling thread as the crashed one; custom exceptions go into the custom-exception A/B store.
// - On-demand exceptions are recorded into a new report of their own, a copy of the current one.
//
// Objective-C has no counterpart here: no application object's exception reporting is
// interposed, and an Objective-C exception type is never seen.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qnd_exception_model.h"

namespace kv::quenda {

enum QCRExceptionType : int {
  kQCRExceptionTypeObjectiveC = 1,
  kQCRExceptionTypeCpp = 2,
  kQCRExceptionTypeUnknown = 3,
  kQCRExceptionTypeCustom = 4,
};

// "objective-c", "c++", "unknown", "custom"; "unknown" for any other value.
const char* QCRExceptionNameForType(int type);

// Removes an old "exception.qcrrecord", installs the terminate handler (keeping the previous one
// in `state`) and zeroes the custom exception counter. Not for crash time.
void QCRExceptionInitialize(QCRExceptionState* state, std::atomic<std::uint32_t>* custom_exception_count);
void QCRTerminateHandler();

// Records a fatal exception (types 1 and 2, with the process) or a custom one; nothing before
// the context is initialised.
void QCRExceptionRecord(int type, const std::optional<std::string>& name, const std::optional<std::string>& reason,
                        const std::vector<QNDStackFrame>& frames, const char* rollouts);
void QCRExceptionRecordModel(const QNDExceptionModel& model, const char* rollouts);
// An on-demand exception in a new report (a copy of the current one, which gives up its custom
// exceptions); the new report's path, or nothing.
std::optional<std::string> QCRExceptionRecordOnDemand(int type, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& reason,
                                                      const std::vector<QNDStackFrame>& frames, bool fatal,
                                                      int recorded_count, int dropped_count,
                                                      bool suspend_other_threads);
std::optional<std::string> QCRExceptionRecordOnDemandModel(const QNDExceptionModel& model, int recorded_count,
                                                           int dropped_count, bool suspend_other_threads);
// One "exception" section.
void QCRExceptionWrite(QCRFile* file, int type, const char* name, const char* reason,
                       const std::vector<QNDStackFrame>& frames, const char* rollouts);
// Start-up check: warns through the warning log bridge when the terminate handler is not ours.
void QCRExceptionCheckHandlers();

// A C++ throw of the text "Crashnest C++ Test Exception".
[[noreturn]] void QCRExceptionRaiseTestCppException();

}  // namespace kv::quenda
