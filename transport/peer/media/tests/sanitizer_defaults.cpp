// Settings for the sanitizer build of the media tests (unused otherwise).
//
// GStreamer, GLib and OpenSSL keep a few allocations for the life of the process by design: what
// the libraries' constructors allocate as the dynamic loader runs them, GLib's interned strings,
// and OpenSSL's per-thread state (error queue, random generators) of the streaming threads under
// the DTLS elements; none of it is ours. The loader is matched by its file name, which needs no
// debug symbols (its functions are named only where its detached symbols are installed).
// Matching them needs whole allocation stacks, and those libraries have no frame pointers, hence
// the slow unwinder.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:/ld-linux-\n"
         "leak:g_intern_string\n"
         "leak:libcrypto.so\n";
}
