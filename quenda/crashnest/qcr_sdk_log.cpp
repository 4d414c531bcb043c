/*
 * Writes the crash reporter's own diagnostic messages to the log file named in the shared context,
 * formatting a small printf-like subset by hand instead of using a library formatter.
 * QCRSDKFileLog checks the context records and the level, then gets the descriptor through
 * logDescriptor, which attempts to open the file for the first message only. It streams literal
 * text and converted arguments into a MessageBuffer on the stack. The buffer writes to the
 * descriptor each time its 512 bytes fill, and once more when it goes out of scope.
 */
#include "quenda/crashnest/qcr_sdk_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "platform/atomic_file.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"

namespace kv::quenda {

namespace {

// The descriptor of the log, opened by the first message that gets this far; -1 when there is
// none (yet).
int logDescriptor(QCRWritableContext* writable, const char* path) {
  // Only the caller that flips the claim from 0 to 1 opens the file; every later or concurrent
  // caller just reads logFd. Because the claim is never reset, a failed open is not retried, and
  // every later message is dropped.
  int expected = 0;
  if (writable->logOpenClaimed.compare_exchange_strong(expected, 1)) {
    // The open attempt may change errno, so the previous value is put back for the code that was
    // running when the message was logged.
    const int saved_errno = errno;
    writable->logFd.store(platform::openRegularFileNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0644));
    errno = saved_errno;
  }
  return writable->logFd.load();
}

// One message's bytes, collected on the stack and written with as few write() calls as fit.
class MessageBuffer {
 public:
  explicit MessageBuffer(int fd) : fd_(fd) {}
  ~MessageBuffer() { flush(); }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  void append(const char* bytes, std::size_t length) {
    while (length > 0) {
      // A write happens only when the buffer is full. For example, a 1300-byte message goes out as
      // writes of 512 and 512 bytes, then 276 bytes from the destructor.
      if (length_ == sizeof bytes_) flush();
      const std::size_t room = sizeof bytes_ - length_;
      const std::size_t part = length < room ? length : room;
      std::memcpy(bytes_ + length_, bytes, part);
      length_ += part;
      bytes += part;
      length -= part;
    }
  }
  void appendChar(char c) { append(&c, 1); }
  void appendText(const char* text) {
    if (text == nullptr) text = "(null)";
    append(text, std::strlen(text));
  }
  void appendUInt64(std::uint64_t value, bool hexadecimal) {
    char digits[kQCRFileNumberBufferSize];
    // QCRFilePrepareUInt64 leaves the digits at the end of the array and returns where they start,
    // so only that tail is appended.
    const std::size_t start = QCRFilePrepareUInt64(digits, value, hexadecimal);
    append(digits + start, kQCRFileNumberBufferSize - start);
  }
  void appendInt64(std::int64_t value) {
    if (value < 0) {
      appendChar('-');
      // The negation is done in unsigned arithmetic so that the most negative int64 also works,
      // since its magnitude does not fit in a signed value; for example, -5 is written as '-' and
      // then 5.
      appendUInt64(0 - static_cast<std::uint64_t>(value), false);
    } else {
      appendUInt64(static_cast<std::uint64_t>(value), false);
    }
  }

 private:
  void flush() {
    if (length_ > 0) QCRFileWriteWithRetries(fd_, bytes_, length_);
    length_ = 0;
  }

  int fd_;
  char bytes_[512];
  std::size_t length_ = 0;
};

}  // namespace

void QCRSDKFileLog(std::uint32_t level, const char* format, ...) {
  QCRReadOnlyContext* readonly = qcrContext.readonly;
  QCRWritableContext* writable = qcrContext.writable;
  if (readonly == nullptr || writable == nullptr || readonly->logPath == nullptr || format == nullptr) return;
  // Messages below the stored threshold are dropped before the file is touched.
  if (level < writable->logLevel.load()) return;
  const int fd = logDescriptor(writable, readonly->logPath);
  if (fd < 0) return;

  const int saved_errno = errno;
  MessageBuffer out(fd);
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.appendChar(*p);
      continue;
    }
    // A lone '%' at the very end of the format is written as it is.
    const char c = p[1];
    if (c == '\0') {
      out.appendChar('%');
      break;
    }
    ++p;
    switch (c) {
      case 'd':
        // Each case reads the argument type that the header's conversion table promises; a
        // mismatch with the caller's argument is undefined behaviour for va_arg.
        out.appendInt64(va_arg(args, int));
        break;
      case 'u':
        out.appendUInt64(va_arg(args, unsigned int), false);
        break;
      case 'x':
        out.appendUInt64(va_arg(args, unsigned int), true);
        break;
      case 'p':
        out.appendText("0x");
        out.appendUInt64(reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), true);
        break;
      case 's':
        out.appendText(va_arg(args, const char*));
        break;
      // Take "%llx" as an example. p starts on the first 'l', and conversion is moved to the
      // second 'l' and then to 'x'. One 64-bit value is written in hex, and p is left on 'x' so
      // the loop resumes after it. For "%lq", append gets 3 characters, "%lq"; for "%llq", it gets
      // 4. When the format ends after the 'l's, p stops before the terminator and nothing is
      // written.
      case 'l': {
        // "l" or "ll", then the conversion.
        const char* conversion = p + 1;
        if (*conversion == 'l') ++conversion;
        if (*conversion == '\0') {
          p = conversion - 1;
          break;
        }
        if (*conversion == 'd' || *conversion == 'u') {
          out.appendUInt64(va_arg(args, unsigned long long), false);
        } else if (*conversion == 'x') {
          out.appendUInt64(va_arg(args, unsigned long long), true);
        } else {
          // Not a conversion: the characters as they are.
          out.append(p - 1, static_cast<std::size_t>(conversion - p) + 2);
        }
        p = conversion;
        break;
      }
      // An unknown letter takes no argument. For example, "%zu" writes "%z" here, and the 'u' is
      // copied on the next pass as plain text.
      default:
        out.appendChar('%');
        out.appendChar(c);
    }
  }
  va_end(args);
  errno = saved_errno;
}

}  // namespace kv::quenda
