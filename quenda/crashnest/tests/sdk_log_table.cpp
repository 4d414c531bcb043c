#include "quenda/crashnest/tests/sdk_log_table.h"

#include <climits>

#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda::testing {

void writeSDKLogTable() {
  // Below the threshold: dropped.
  QCRSDKFileLog(kQCRSDKLogLevelDebug, "DEBUG [%s:%d] dropped %d\n", "table", 1, 1);
  QCRSDKFileLog(kQCRSDKLogLevelInfo, "INFO  [%s:%d] %d %d %d %u %x\n", "table", 2, -7, 0, INT_MIN, 4000000000u, 255u);
  QCRSDKFileLog(kQCRSDKLogLevelWarn, "WARN  [%s:%d] %ld %lld %lu %llu\n", "table", 3, -1L, 5LL, 6UL, 18446744073709551615ULL);
  QCRSDKFileLog(kQCRSDKLogLevelError, "ERROR [%s:%d] %lx %llx %p %p\n", "table", 4, 0xdeadbeefcafeL, 0ULL,
                reinterpret_cast<void*>(0x1000), static_cast<void*>(nullptr));
  QCRSDKFileLog(kQCRSDKLogLevelInfo, "INFO  [%s:%d] %s|%s|%zu|%q|%lq|50%%\n", "table", 5, "text",
                static_cast<const char*>(nullptr));
  QCRSDKFileLog(kQCRSDKLogLevelInfo, "INFO  [%s:%d] cut short %l", "table", 6);
  QCRSDKFileLog(kQCRSDKLogLevelInfo, "|%ll", "table");
  QCRSDKFileLog(kQCRSDKLogLevelWarn, "\nWARN  [%s:%d] trailing %", "table", 7);
}

const char* const kSDKLogTableExpected =
    "INFO  [table:2] -7 0 -2147483648 4000000000 ff\n"
    "WARN  [table:3] 18446744073709551615 5 6 18446744073709551615\n"
    "ERROR [table:4] deadbeefcafe 0 0x1000 0x0\n"
    "INFO  [table:5] text|(null)|%zu|%q|%lq|50%%\n"
    "INFO  [table:6] cut short |\n"
    "WARN  [table:7] trailing %";

}  // namespace kv::quenda::testing
