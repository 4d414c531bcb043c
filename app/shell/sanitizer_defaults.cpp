// Linked into the host program of sanitizer builds only, where tests start it as a child process.
// Its memory errors stop it as anywhere else; its leak check at exit stays off: GLib's library
// constructor and Qt Quick's image and texture caches keep allocations for the life of the
// process, and the frames that would tell them apart from ours are in libraries without frame
// pointers. The product code it runs is leak-checked in process by the test programs.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
