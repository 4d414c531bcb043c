#pragma once

// Crash tests run the crashing code in a child: the test helper program, started with fork and
// exec, with no core dumps and a private home (HOME and the XDG directories in a temporary
// directory). Sanitizers own the signal handlers, so those tests skip in sanitizer builds.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_CRASHNEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_CRASHNEST_SANITIZED 1
#endif
#endif

#ifdef KV_CRASHNEST_SANITIZED
#define KV_SKIP_CRASH_TEST_UNDER_SANITIZER()                                                         \
  GTEST_SKIP() << "crash test skipped: this build runs under a sanitizer, which owns the signal " \
                  "handlers; crash tests run in builds without sanitizers"
#else
#define KV_SKIP_CRASH_TEST_UNDER_SANITIZER() (void)0
#endif

namespace kv::quenda::testing {

class HelperChild {
 public:
  // Starts the helper with `arguments`; its home is `home`, its standard output a pipe to us.
  HelperChild(const std::vector<std::string>& arguments, const std::filesystem::path& home);
  // The same with another program.
  HelperChild(const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& home);
  ~HelperChild();
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  // The next line the child writes (without the line feed); nothing at end of output or after
  // `seconds`.
  std::optional<std::string> readLine(double seconds = 20);
  void kill(int signal_number);
  // The child's wait status; kills it after `seconds`.
  int wait(double seconds = 20);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kv::quenda::testing
