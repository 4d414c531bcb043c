// Compiled by clang with -Wthread-safety as a test (see platform/CMakeLists.txt): the guarded
// use is accepted, the unguarded one refused.
#include "platform/thread_annotations.h"

namespace {

struct Counter {
  kv::platform::Mutex lock;
  int count KV_GUARDED_BY(lock) = 0;

  void guardedIncrement() {
    kv::platform::MutexLock guard(lock);
    ++count;
  }
  int unguardedRead() const { return count; }
  void incrementHeld() KV_REQUIRES(lock) { ++count; }
  void callWithoutTheLock() { incrementHeld(); }
};

}  // namespace

int main() {
  Counter counter;
  counter.guardedIncrement();
  counter.callWithoutTheLock();
  return counter.unguardedRead();
}
