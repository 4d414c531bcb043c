// Test entry for suites that talk to the stand-in over Qt sockets: they need an application
// object whose event loop the tests pump.

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <gtest/gtest.h>

#include "testing/test_program_end.h"

// OpenSSL keeps random generators and TLS state per thread and frees them when the thread
// ends; Qt's network threads may still be winding down when the leak check runs at exit, so
// those allocations would be reported although nothing of ours leaks. OpenSSL is built
// without frame pointers, so the check sees no deeper than the OpenSSL frame: the libraries
// are named whole. This binary only drives Qt's TLS; our own OpenSSL use is leak-checked by
// the other test binaries. Only sanitizer builds read this; a program with suppressions of its
// own (the media tests') keeps those.
//
// What libraries' constructors allocate as the dynamic loader runs them (GLib's among them) is
// matched by the loader's file name, in programs whose tests ask for whole allocation stacks
// (ASAN_OPTIONS=fast_unwind_on_malloc=0).
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:/ld-linux-\n"
         "leak:libcrypto.so\n"
         "leak:libssl.so\n"
         "leak:libqopensslbackend.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  // Sockets released at the end of a test are deleted from the event loop; let that happen
  // before the application goes, or their TLS state would outlive it unfreed.
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return kv::test_support::endTestProgram(result);
}
