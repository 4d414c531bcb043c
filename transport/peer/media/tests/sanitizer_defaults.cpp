// Settings for the sanitizer build of the media tests (unused otherwise). The loader frame that
// the first suppression names is only named with its detached symbols (libc6-dbg, which
// scripts/install-deps installs).
//
// GStreamer, GLib and OpenSSL keep a few allocations for the life of the process by design:
// GLib's library constructor and interned strings, and OpenSSL's per-thread state (error queue,
// random generators) of the streaming threads under the DTLS elements; none of it is ours. Matching them needs whole allocation stacks, and
// those libraries have no frame pointers, hence the slow unwinder.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:g_intern_string\n"
         "leak:libcrypto.so\n";
}
