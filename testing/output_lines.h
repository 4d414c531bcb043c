#pragma once

#include <string>
#include <vector>

class QProcess;

namespace kv::test_support {

// Appends each line that `process` writes to its standard output to `lines` (without its end)
// as Qt's loop reads it. Connect once per process; `lines` must outlive the process's output.
void collectOutputLines(QProcess& process, std::vector<std::string>& lines);

}  // namespace kv::test_support
