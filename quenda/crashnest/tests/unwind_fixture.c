// A shared library of optimised code for the unwinder's tests, built -O2 -fomit-frame-pointer:
// five noinline functions call one another, each keeping values in callee-saved registers across
// its call and returning early on one path, so that their call-frame information saves and
// restores registers and brackets the early epilogue with remember_state and restore_state. The
// innermost captures its registers with getcontext and hands them to the caller's callback while
// the whole chain is still on the stack.

#include <ucontext.h>

typedef long (*kv_fixture_callback)(ucontext_t* context, void* argument);

static volatile long kv_fixture_sink_value;

__attribute__((noinline)) static long kv_fixture_sink(long a, long b) {
  kv_fixture_sink_value = a ^ b;
  return kv_fixture_sink_value + 1;
}

__attribute__((noinline)) long kv_fixture_level5(long x, kv_fixture_callback callback, void* argument) {
  if (x < 0) return -1;
  ucontext_t context;
  getcontext(&context);
  long kept = x * 7;
  long result = callback(&context, argument);
  if (result == 12345) return kept;
  return kv_fixture_sink(result, kept) + kept;
}

// The early return sits between two calls, so the call into the next level returns to code
// whose rules come back through restore_state.
#define KV_FIXTURE_LEVEL(name, inner, factor)                                   \
  __attribute__((noinline)) long name(long x, kv_fixture_callback callback, \
                                      void* argument) {                     \
    long kept = x * factor;                                                 \
    long other = kv_fixture_sink(x, factor);                                \
    if (other == 777) return kept;                                          \
    long result = inner(x + 1, callback, argument);                         \
    if (result == 4321) return other;                                       \
    return kv_fixture_sink(result + other, kept);                           \
  }

KV_FIXTURE_LEVEL(kv_fixture_level4, kv_fixture_level5, 3)
KV_FIXTURE_LEVEL(kv_fixture_level3, kv_fixture_level4, 5)
KV_FIXTURE_LEVEL(kv_fixture_level2, kv_fixture_level3, 9)
KV_FIXTURE_LEVEL(kv_fixture_level1, kv_fixture_level2, 11)
