#pragma once

// A caller's own exception, recorded through the crash reporter: a named exception with a
// reason and a stack trace of frames, each symbolicated (symbol, file, line) or raw (address).
// Plain values: setters keep their own copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::quenda {

struct QNDStackFrame {
  std::optional<std::string> symbol;
  std::optional<std::string> rawSymbol;
  std::optional<std::string> library;
  std::optional<std::string> fileName;
  std::uint32_t lineNumber = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  bool isSymbolicated = false;

  static QNDStackFrame stackFrame() { return {}; }
  static QNDStackFrame stackFrameWithAddress(std::uint64_t address);
  // Sets both `symbol` and `rawSymbol`.
  static QNDStackFrame stackFrameWithSymbol(const std::string& symbol);
  // A symbolicated frame.
  static QNDStackFrame stackFrameWithSymbol(const std::string& symbol, const std::string& file, std::uint32_t line);

  // "{file - symbol:line}" when symbolicated; else "{[0xaddress] file - symbol:line}" with a
  // file name, "{[0xaddress + line] symbol}" without. A missing text reads "(null)".
  std::string description() const;
};

struct QNDExceptionModel {
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::vector<QNDStackFrame> stackTrace;
  bool isFatal = false;
  bool onDemand = false;

  static QNDExceptionModel exceptionModelWithName(const std::string& name, const std::string& reason);
};

}  // namespace kv::quenda
