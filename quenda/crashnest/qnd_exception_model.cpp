#include "quenda/crashnest/qnd_exception_model.h"

#include <fmt/format.h>

namespace kv::quenda {

namespace {

const std::string& orNull(const std::optional<std::string>& text) {
  static const std::string kNull = "(null)";
  return text ? *text : kNull;
}

}  // namespace

QNDStackFrame QNDStackFrame::stackFrameWithAddress(std::uint64_t address) {
  QNDStackFrame frame;
  frame.address = address;
  return frame;
}

QNDStackFrame QNDStackFrame::stackFrameWithSymbol(const std::string& symbol) {
  QNDStackFrame frame;
  frame.symbol = symbol;
  frame.rawSymbol = symbol;
  return frame;
}

QNDStackFrame QNDStackFrame::stackFrameWithSymbol(const std::string& symbol, const std::string& file,
                                                  std::uint32_t line) {
  QNDStackFrame frame;
  frame.symbol = symbol;
  frame.fileName = file;
  frame.lineNumber = line;
  frame.isSymbolicated = true;
  return frame;
}

std::string QNDStackFrame::description() const {
  if (isSymbolicated) return fmt::format("{{{} - {}:{}}}", orNull(fileName), orNull(symbol), lineNumber);
  if (fileName) return fmt::format("{{[0x{:x}] {} - {}:{}}}", address, *fileName, orNull(symbol), lineNumber);
  return fmt::format("{{[0x{:x} + {}] {}}}", address, lineNumber, orNull(symbol));
}

QNDExceptionModel QNDExceptionModel::exceptionModelWithName(const std::string& name, const std::string& reason) {
  QNDExceptionModel model;
  model.name = name;
  model.reason = reason;
  return model;
}

}  // namespace kv::quenda
