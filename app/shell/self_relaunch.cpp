#include "app/shell/self_relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace kv::shell {
namespace {

bool g_requested = false;

}  // namespace

void SelfRelaunch::markRequested() { g_requested = true; }

bool SelfRelaunch::isRequested() { return g_requested; }

void SelfRelaunch::replaceWithFreshStart(const std::vector<std::string>& arguments, std::string& error) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  error = std::strerror(errno);
  platform::logError("shell", "the program could not start again: {}", error);
}

}  // namespace kv::shell
