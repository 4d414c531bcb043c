#include "quenda/crashnest/qcr_handler.h"

#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_process.h"

namespace kv::quenda {

void QCRHandler(QCRFile* file, pid_t crashed_thread, const ucontext_t* machine_context, bool suspend_other_threads) {
  QCRProcess process;
  QCRProcessInit(&process, crashed_thread, machine_context);
  if (suspend_other_threads) QCRProcessSuspendAllOtherThreads(&process);
  // Libraries loaded since the image list was last brought up to date, before any unwinding.
  QCRBinaryImageSafeRecordNewImages();
  QCRProcessRecordAllThreads(&process, file);
  QCRProcessRecordRuntimeInfo(&process, file);
  QCRProcessRecordDispatchQueueNames(&process, file);
  QCRProcessRecordThreadNames(&process, file);
  QCRProcessRecordStats(&process, file);
  QCRHostWriteDiskUsage(file);
  QCRCreateCrashedMarkerFile();
  if (process.suspended) QCRProcessResumeAllOtherThreads(&process);
}

}  // namespace kv::quenda
