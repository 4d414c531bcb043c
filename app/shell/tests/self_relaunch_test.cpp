// Starting the program again in place of the running process: the same executable with the
// arguments it is given, as a real child process.

#include "app/shell/self_relaunch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/test_program_end.h"

namespace kv::shell {
namespace {

std::string g_program;

TEST(SelfRelaunchTest, TheSameExecutableRunsAgainWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    std::string error;
    // This test program itself, asked only to list this suite's cases.
    SelfRelaunch::replaceWithFreshStart({g_program, "--gtest_list_tests", "--gtest_filter=SelfRelaunchTest.*"}, error);
    ::_exit(99);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
  EXPECT_NE(printed.find("SelfRelaunchTest."), std::string::npos) << printed;
  EXPECT_NE(printed.find("TheSameExecutableRunsAgainWithTheGivenArguments"), std::string::npos) << printed;
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) {
  kv::shell::g_program = argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  return kv::test_support::endTestProgram(RUN_ALL_TESTS());
}
