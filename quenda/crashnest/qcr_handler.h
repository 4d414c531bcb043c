#pragma once

// The common crash handler: after a crash handler (signal, C++ terminate, fatal or on-demand
// exception) has written its own section into `file`, it records the whole process into the same
// file and leaves the "previously-crashed" marker. Async-signal-safe.

#include <sys/types.h>
#include <ucontext.h>

#include "quenda/crashnest/qcr_file.h"

namespace kv::quenda {

// Records "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats" and
// "storage" (qcr_process.h), with the other threads held still while asked and the image table
// brought up to date first (QCRBinaryImageSafeRecordNewImages), then creates the crashed marker. `crashed_thread` is the thread the crash happened on, `machine_context` its
// registers when a signal gave them.
void QCRHandler(QCRFile* file, pid_t crashed_thread, const ucontext_t* machine_context, bool suspend_other_threads);

}  // namespace kv::quenda
