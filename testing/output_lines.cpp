#include "testing/output_lines.h"

#include <QProcess>

#include <memory>

namespace kv::test_support {

void collectOutputLines(QProcess& process, std::vector<std::string>& lines) {
  auto buffer = std::make_shared<std::string>();
  QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&process, &lines, buffer] {
    *buffer += process.readAllStandardOutput().toStdString();
    for (std::size_t end; (end = buffer->find('\n')) != std::string::npos;) {
      lines.push_back(buffer->substr(0, end));
      buffer->erase(0, end + 1);
    }
  });
}

}  // namespace kv::test_support
