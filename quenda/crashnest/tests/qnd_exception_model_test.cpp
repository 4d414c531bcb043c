#include "quenda/crashnest/qnd_exception_model.h"

#include <gtest/gtest.h>

namespace kv::quenda {
namespace {

TEST(QNDStackFrame, DescriptionHasThreeForms) {
  QNDStackFrame symbolicated = QNDStackFrame::stackFrameWithSymbol("main", "main.cpp", 12);
  EXPECT_TRUE(symbolicated.isSymbolicated);
  EXPECT_EQ(symbolicated.description(), "{main.cpp - main:12}");

  QNDStackFrame with_file = QNDStackFrame::stackFrameWithAddress(0x1f00);
  with_file.fileName = "a.cpp";
  with_file.symbol = "f";
  with_file.lineNumber = 3;
  EXPECT_EQ(with_file.description(), "{[0x1f00] a.cpp - f:3}");

  QNDStackFrame raw = QNDStackFrame::stackFrameWithSymbol("g");
  raw.address = 0xabc;
  raw.lineNumber = 16;
  EXPECT_FALSE(raw.isSymbolicated);
  EXPECT_EQ(raw.rawSymbol, "g");
  EXPECT_EQ(raw.description(), "{[0xabc + 16] g}");

  EXPECT_EQ(QNDStackFrame::stackFrame().description(), "{[0x0 + 0] (null)}");
}

TEST(QNDExceptionModel, KeepsItsOwnCopies) {
  std::string name = "Parse";
  QNDExceptionModel model = QNDExceptionModel::exceptionModelWithName(name, "bad input");
  name[0] = 'X';
  EXPECT_EQ(model.name, "Parse");
  EXPECT_EQ(model.reason, "bad input");
  EXPECT_TRUE(model.stackTrace.empty());
  EXPECT_FALSE(model.isFatal);
  EXPECT_FALSE(model.onDemand);
}

}  // namespace
}  // namespace kv::quenda
