// Test entry of the test programs without an application object (kv_add_tests).

#include <gtest/gtest.h>

#include "testing/test_program_end.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return kv::test_support::endTestProgram(RUN_ALL_TESTS());
}
