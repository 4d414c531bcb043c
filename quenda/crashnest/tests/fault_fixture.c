// A library the crash scenarios load at run time, just before they crash in it: a fault inside
// it, and a thread that it starts itself (through its own call to pthread_create) and that
// recurses without end.

#include <pthread.h>
#include <stdint.h>

__attribute__((noinline)) int kv_fault_fixture_fault(void) {
  volatile uintptr_t address = 0x10;
  *(volatile int*)address = 1;
  return 3;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int kv_fault_fixture_recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  return kv_fault_fixture_recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

static void* recurse_from_zero(void* unused) {
  (void)unused;
  kv_fault_fixture_recurse(0);
  return 0;
}

// Starts the recursing thread and waits for it (it never ends: the process does).
int kv_fault_fixture_overflow_on_own_thread(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, recurse_from_zero, 0) != 0) return -1;
  pthread_join(thread, 0);
  return 0;
}
