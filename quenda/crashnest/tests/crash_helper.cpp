// The child of the crash tests. Commands:
//   record-sections <file>    writes three whole sections and part of a fourth to a record file,
//                             says "ready" and waits to be killed
//   crash-in-handler <dir>    crashes with SIGSEGV; the handler (on an alternate stack) writes the
//                             SDK log table to <dir>/sdk.log and a "signal" and a "thread_names"
//                             section to <dir>/signal.qcrrecord, then lets the crash run its course

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/tests/sdk_log_table.h"

namespace {

using namespace kv::quenda;

void say(const char* text) { (void)!::write(STDOUT_FILENO, text, std::strlen(text)); }

int recordSections(const char* path) {
  QCRFile file;
  if (!QCRFileInitWithPath(&file, path, false)) return 2;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    QCRFileWriteSectionStart(&file, "log");
    QCRFileWriteHashStart(&file);
    QCRFileWriteHashEntryHexEncodedString(&file, "msg", "line");
    QCRFileWriteHashEntryUint64(&file, "time", i);
    QCRFileWriteHashEnd(&file);
    QCRFileWriteSectionEnd(&file);
  }
  QCRFileWriteSectionStart(&file, "log");
  QCRFileWriteHashStart(&file);
  QCRFileWriteHashEntryHexEncodedString(&file, "msg", "never finished");
  say("ready\n");
  for (;;) ::pause();
}

QCRReadOnlyContext readonly_context;
QCRWritableContext writable_context;
char log_path[4096];
char record_path[4096];
alignas(16) char alternate_stack[256 * 1024];

void onCrash(int number, siginfo_t* info, void*) {
  kv::quenda::testing::writeSDKLogTable();

  char byte = 0;
  const bool low_read = QCRReadMemory(reinterpret_cast<const void*>(16), &byte, 1);
  QCRFile file;
  if (!QCRFileInitWithPathMode(&file, record_path, false, false)) return;
  QCRFileWriteSectionStart(&file, "signal");
  QCRFileWriteHashStart(&file);
  QCRFileWriteHashEntryUint64(&file, "number", static_cast<std::uint64_t>(number));
  QCRFileWriteHashEntryUint64(&file, "code", static_cast<std::uint64_t>(info->si_code));
  QCRFileWriteHashEntryUint64(&file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
  QCRFileWriteHashEntryString(&file, "name", "SIGSEGV");
  QCRFileWriteHashEntryBoolean(&file, "low_read", low_read);
  QCRFileWriteHashEntryUint64(&file, "time", static_cast<std::uint64_t>(::time(nullptr)));
  QCRFileWriteHashEnd(&file);
  QCRFileWriteSectionEnd(&file);
  QCRFileWriteSectionStart(&file, "thread_names");
  QCRFileWriteArrayStart(&file);
  QCRFileWriteArrayEntryString(&file, "main");
  QCRFileWriteArrayEntryString(&file, "say \"hi\"\\\n\x01");
  QCRFileWriteArrayEnd(&file);
  QCRFileWriteSectionEnd(&file);
  QCRFileClose(&file);
  // Returning runs the faulting instruction again, now under the default action.
}

int crashInHandler(const std::string& directory) {
  std::snprintf(log_path, sizeof log_path, "%s/sdk.log", directory.c_str());
  std::snprintf(record_path, sizeof record_path, "%s/signal.qcrrecord", directory.c_str());
  readonly_context.logPath = log_path;
  writable_context.logLevel = kv::quenda::testing::kSDKLogTableThreshold;
  qcrContext.readonly = &readonly_context;
  qcrContext.writable = &writable_context;

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return 2;
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) return 2;

  // An address the compiler cannot see through, in the never-mapped first page.
  volatile std::uintptr_t address = 64;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "record-sections") == 0) return recordSections(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "crash-in-handler") == 0) return crashInHandler(argv[2]);
  say("usage: kv_crashnest_test_helper record-sections <file> | crash-in-handler <dir>\n");
  return 64;
}
