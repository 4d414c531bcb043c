#pragma once

// Crash tests run the crashing code in a child: the test helper program, started with fork and
// exec, with no core dumps and a private home (HOME and the XDG directories in a temporary
// directory). Sanitizers own the signal handlers, so those tests skip in sanitizer builds.

#include <sys/types.h>
#include <unistd.h>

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

// Runs `command` through the shell; what it wrote on its standard output.
std::string outputOf(const std::string& command);

// This process's environment with HOME, the XDG directories and the temporary folder (TMPDIR) in
// `home`: what a child that dies leaves in its temporary folder goes with the home.
inline std::vector<std::string> childEnvironment(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "TMPDIR" && name.rfind("XDG_", 0) != 0) env.push_back(entry);
  }
  for (const auto& [name, path] : {std::pair{"HOME=", home}, {"TMPDIR=", home}, {"XDG_CACHE_HOME=", home / ".cache"},
                                   {"XDG_DATA_HOME=", home / ".local/share"}, {"XDG_CONFIG_HOME=", home / ".config"}}) {
    env.push_back(name + path.string());
  }
  return env;
}

// The null-ended list of pointers execve and posix_spawn take; valid while `strings` is unchanged.
inline std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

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
  pid_t pid() const { return pid_; }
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
