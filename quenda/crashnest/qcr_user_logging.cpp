#include "quenda/crashnest/qcr_user_logging.h"

#include <string>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

constexpr std::uint32_t kMaxIncrementalCount = 64;
constexpr std::uint32_t kInternalMaxKeyValues = 32;

const char* reportFile(const char* name) {
  return QCRDupString((std::string(qcrContext.readonly->reportPath) + "/" + name).c_str());
}

}  // namespace

void QCRUserLoggingInit(const QCRContextInitData& data) {
  QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  if (readonly == nullptr || writable == nullptr || readonly->reportPath == nullptr) return;
  QCRUserLoggingReadOnlyState& state = readonly->logging;
  state.userKVStorage = {reportFile("user_incremental_kv.qcrrecord"), reportFile("user_compacted_kv.qcrrecord"),
                         kMaxIncrementalCount, data.maxKeyValues};
  state.internalKVStorage = {reportFile("internal_incremental_kv.qcrrecord"),
                             reportFile("internal_compacted_kv.qcrrecord"), kMaxIncrementalCount,
                             kInternalMaxKeyValues};
  state.logStorage = {reportFile("log_a.qcrrecord"), reportFile("log_b.qcrrecord"), data.maxLogSize, 0, true, nullptr};
  state.errorStorage = {reportFile("errors_a.qcrrecord"), reportFile("errors_b.qcrrecord"), 0,
                        data.errorsEnabled ? data.maxCustomExceptions : 0, false, &writable->logging.errorsCount};
  state.customExceptionStorage = {reportFile("custom_exception_a.qcrrecord"),
                                  reportFile("custom_exception_b.qcrrecord"), 0, data.maxCustomExceptions, false,
                                  &writable->logging.customExceptionCount};
  writable->logging.activeUserLogPath.store(state.logStorage.aPath);
  writable->logging.activeErrorLogPath.store(state.errorStorage.aPath);
  writable->logging.activeCustomExceptionPath.store(state.customExceptionStorage.aPath);
  writable->logging.userKVCount.store(0);
  writable->logging.internalKVCount.store(0);
  writable->logging.errorsCount.store(0);
  writable->logging.customExceptionCount.store(0);
}

}  // namespace kv::quenda
