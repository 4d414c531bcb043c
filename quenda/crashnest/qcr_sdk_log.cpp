#include "quenda/crashnest/qcr_sdk_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"

namespace kv::quenda {

namespace {

// The descriptor of the log, opened by the first message that gets this far; -1 when there is
// none (yet).
int logDescriptor(QCRWritableContext* writable, const char* path) {
  int expected = 0;
  if (writable->logOpenClaimed.compare_exchange_strong(expected, 1)) {
    const int saved_errno = errno;
    writable->logFd.store(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    errno = saved_errno;
  }
  return writable->logFd.load();
}

void writeChar(int fd, char c) { QCRFileWriteWithRetries(fd, &c, 1); }

void writeText(int fd, const char* text) {
  if (text == nullptr) text = "(null)";
  const std::size_t length = std::strlen(text);
  if (length > 0) QCRFileWriteWithRetries(fd, text, length);
}

}  // namespace

void QCRSDKFileLog(std::uint32_t level, const char* format, ...) {
  QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  if (readonly == nullptr || writable == nullptr || readonly->logPath == nullptr || format == nullptr) return;
  if (level < writable->logLevel.load()) return;
  const int fd = logDescriptor(writable, readonly->logPath);
  if (fd < 0) return;

  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      writeChar(fd, *p);
      continue;
    }
    const char c = p[1];
    if (c == '\0') {
      writeChar(fd, '%');
      break;
    }
    ++p;
    switch (c) {
      case 'd':
        QCRFileFDWriteInt64(fd, va_arg(args, int));
        break;
      case 'u':
        QCRFileFDWriteUInt64(fd, va_arg(args, unsigned int), false);
        break;
      case 'x':
        QCRFileFDWriteUInt64(fd, va_arg(args, unsigned int), true);
        break;
      case 'p':
        writeText(fd, "0x");
        QCRFileFDWriteUInt64(fd, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), true);
        break;
      case 's':
        writeText(fd, va_arg(args, const char*));
        break;
      case 'l': {
        // "l" or "ll", then the conversion.
        const char* conversion = p + 1;
        if (*conversion == 'l') ++conversion;
        if (*conversion == '\0') {
          p = conversion - 1;
          break;
        }
        if (*conversion == 'd' || *conversion == 'u') {
          QCRFileFDWriteUInt64(fd, va_arg(args, unsigned long long), false);
        } else if (*conversion == 'x') {
          QCRFileFDWriteUInt64(fd, va_arg(args, unsigned long long), true);
        } else {
          // Not a conversion: the characters as they are.
          QCRFileWriteWithRetries(fd, p - 1, static_cast<std::size_t>(conversion - p) + 2);
        }
        p = conversion;
        break;
      }
      default:
        writeChar(fd, '%');
        writeChar(fd, c);
    }
  }
  va_end(args);
  errno = saved_errno;
}

}  // namespace kv::quenda
