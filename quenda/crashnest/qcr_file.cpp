#include "quenda/crashnest/qcr_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

constexpr int kMaxWriteCalls = 50;

// An async-signal-safe description of the current errno value.
const char* errorText(int error) {
  const char* text = ::strerrordesc_np(error);
  return text ? text : "Unknown error";
}

bool loopWrite(int fd, const char* bytes, std::size_t length) {
  if (length == 0) return false;
  std::size_t remaining = length;
  for (int calls = 0; calls < kMaxWriteCalls; ++calls) {
    const ssize_t written = ::write(fd, bytes, remaining);
    if (written <= 0 || static_cast<std::size_t>(written) > remaining) return false;
    if (static_cast<std::size_t>(written) == remaining) return true;
    bytes += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return false;
}

void writeOut(QCRFile* file, const char* bytes, std::size_t length) {
  if (loopWrite(file->fd, bytes, length)) file->bytes_written += length;
}

void writeBytes(QCRFile* file, const char* bytes, std::size_t length) {
  if (length == 0) return;
  if (!file->buffered || file->write_buffer == nullptr) {
    writeOut(file, bytes, length);
    return;
  }
  while (length > 0) {
    if (file->buffered_length + length < kQCRFileWriteBufferSize) {
      std::memcpy(file->write_buffer + file->buffered_length, bytes, length);
      file->buffered_length += length;
      return;
    }
    const std::size_t take = kQCRFileWriteBufferSize - 1 - file->buffered_length;
    std::memcpy(file->write_buffer + file->buffered_length, bytes, take);
    file->buffered_length += take;
    QCRFileFlushWriteBuffer(file);
    bytes += take;
    length -= take;
  }
}

void writeText(QCRFile* file, const char* text) { writeBytes(file, text, std::strlen(text)); }

void collectionStart(QCRFile* file, char c) {
  const char both[2] = {',', c};
  if (file->needs_comma) {
    writeBytes(file, both, 2);
  } else {
    writeBytes(file, &c, 1);
  }
  ++file->collection_depth;
  file->needs_comma = false;
}

void collectionEnd(QCRFile* file, char c) {
  writeBytes(file, &c, 1);
  if (file->collection_depth > 0) {
    --file->collection_depth;
    file->needs_comma = file->collection_depth != 0;
  }
}

void commaIfNeeded(QCRFile* file) {
  if (file->needs_comma) writeBytes(file, ",", 1);
}

// A JSON string of the bytes: quotation mark, backslash and control bytes escaped, bytes outside
// well-formed UTF-8 written as U+FFFD, through a local buffer.
void writePlainString(QCRFile* file, const char* text, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char out[64];
  std::size_t used = 0;
  auto room = [&](std::size_t need) {
    if (used + need > sizeof out) {
      writeBytes(file, out, used);
      used = 0;
    }
  };
  out[used++] = '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      room(2);
      out[used++] = '\\';
      out[used++] = static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      room(6);
      out[used++] = '\\';
      switch (c) {
        case '\b': out[used++] = 'b'; break;
        case '\f': out[used++] = 'f'; break;
        case '\n': out[used++] = 'n'; break;
        case '\r': out[used++] = 'r'; break;
        case '\t': out[used++] = 't'; break;
        default:
          out[used++] = 'u';
          out[used++] = '0';
          out[used++] = '0';
          out[used++] = kDigits[c >> 4];
          out[used++] = kDigits[c & 0x0f];
      }
      ++i;
    } else if (c < 0x80) {
      room(1);
      out[used++] = static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = QCRUTF8SequenceLength(bytes + i, length - i); n > 0) {
      room(n);
      std::memcpy(out + used, bytes + i, n);
      used += n;
      i += n;
    } else {
      room(6);
      std::memcpy(out + used, "\\ufffd", 6);
      used += 6;
      ++i;
    }
  }
  room(1);
  out[used++] = '"';
  writeBytes(file, out, used);
}

void writeStringOrNull(QCRFile* file, const char* text) {
  if (text == nullptr) {
    writeBytes(file, "null", 4);
  } else {
    writePlainString(file, text, std::strlen(text));
  }
}

void writeHexString(QCRFile* file, const char* text) {
  if (text == nullptr) {
    writeBytes(file, "null", 4);
    return;
  }
  writeBytes(file, "\"", 1);
  char digits[32];
  std::size_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    QCRHexFromByte(static_cast<std::uint8_t>(*p), digits + used);
    used += 2;
    if (used == sizeof digits) {
      writeBytes(file, digits, used);
      used = 0;
    }
  }
  if (used > 0) writeBytes(file, digits, used);
  writeBytes(file, "\"", 1);
}

}  // namespace

std::size_t QCRUTF8SequenceLength(const unsigned char* bytes, std::size_t available) {
  if (available == 0) return 0;
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
  }
  return length;
}

bool QCRFileInitWithPathMode(QCRFile* file, const char* path, bool append, bool buffered) {
  if (file == nullptr) {
    QCRSDKLogWarn("Error: file is null\n");
    return false;
  }
  *file = QCRFile{};
  int fd = -1;
  if (path != nullptr) {
    fd = platform::openRegularFileNoFollow(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) QCRSDKLogWarn("Error: Unable to open file %s\n", errorText(errno));
  }
  if (fd < 0) {
    QCRSDKLogWarn("Error: file descriptor invalid\n");
    return false;
  }
  file->fd = fd;
  file->buffered = buffered;
  if (buffered) {
    file->write_buffer = static_cast<char*>(std::calloc(kQCRFileWriteBufferSize, 1));
    if (file->write_buffer == nullptr) {
      QCRErrorLog("Unable to calloc in QCRFileInit");
      return false;
    }
  }
  if (append) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      QCRErrorLog("Failed to read filesize from {} with error {}", path, std::strerror(errno));
      return false;
    }
    file->bytes_written = static_cast<std::size_t>(status.st_size);
  }
  return true;
}

bool QCRFileInitWithPath(QCRFile* file, const char* path, bool buffered) {
  return QCRFileInitWithPathMode(file, path, true, buffered);
}

bool QCRFileIsOpen(const QCRFile* file) { return file != nullptr && file->fd >= 0; }

void QCRFileFlushWriteBuffer(QCRFile* file) {
  if (file == nullptr || !file->buffered || file->write_buffer == nullptr) return;
  if (file->buffered_length > 0) writeOut(file, file->write_buffer, file->buffered_length);
  file->buffered_length = 0;
}

bool QCRFileCloseWithOffset(QCRFile* file, std::size_t* bytes_written) {
  if (file == nullptr) return false;
  QCRFileFlushWriteBuffer(file);
  std::free(file->write_buffer);
  file->write_buffer = nullptr;
  file->buffered = false;
  if (bytes_written != nullptr) *bytes_written = file->bytes_written;
  if (file->fd > 2 && ::close(file->fd) != 0) {
    QCRSDKLogWarn("Error: Unable to close file %s\n", errorText(errno));
    return false;
  }
  *file = QCRFile{};
  return true;
}

bool QCRFileClose(QCRFile* file) { return QCRFileCloseWithOffset(file, nullptr); }

void QCRFileWriteSectionStart(QCRFile* file, const char* name) {
  collectionStart(file, '{');
  QCRFileWriteHashKey(file, name);
}

void QCRFileWriteSectionEnd(QCRFile* file) {
  collectionEnd(file, '}');
  writeBytes(file, "\n", 1);
}

void QCRFileWriteHashStart(QCRFile* file) { collectionStart(file, '{'); }
void QCRFileWriteHashEnd(QCRFile* file) { collectionEnd(file, '}'); }
void QCRFileWriteArrayStart(QCRFile* file) { collectionStart(file, '['); }
void QCRFileWriteArrayEnd(QCRFile* file) { collectionEnd(file, ']'); }

void QCRFileWriteHashKey(QCRFile* file, const char* key) {
  commaIfNeeded(file);
  const std::size_t length = std::strlen(key);
  if (length < 12) {
    char buffer[16];
    buffer[0] = '"';
    std::memcpy(buffer + 1, key, length);
    buffer[length + 1] = '"';
    buffer[length + 2] = ':';
    writeBytes(file, buffer, length + 3);
  } else {
    writeBytes(file, "\"", 1);
    writeBytes(file, key, length);
    writeBytes(file, "\":", 2);
  }
  file->needs_comma = false;
}

void QCRFileWriteHashEntryUint64(QCRFile* file, const char* key, std::uint64_t value) {
  QCRFileWriteHashKey(file, key);
  QCRFileWriteUInt64(file, value, false);
  file->needs_comma = true;
}

void QCRFileWriteHashEntryInt64(QCRFile* file, const char* key, std::int64_t value) {
  QCRFileWriteHashKey(file, key);
  QCRFileWriteInt64(file, value);
  file->needs_comma = true;
}

void QCRFileWriteHashEntryString(QCRFile* file, const char* key, const char* text) {
  QCRFileWriteHashKey(file, key);
  writeStringOrNull(file, text);
  file->needs_comma = true;
}

void QCRFileWriteHashEntryNSString(QCRFile* file, const char* key, const std::optional<std::string>& text) {
  QCRFileWriteHashKey(file, key);
  if (text) {
    writePlainString(file, text->data(), text->size());
  } else {
    writeBytes(file, "null", 4);
  }
  file->needs_comma = true;
}

void QCRFileWriteHashEntryNSStringUnlessNilOrEmpty(QCRFile* file, const char* key,
                                                    const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  QCRFileWriteHashEntryNSString(file, key, text);
}

void QCRFileWriteHashEntryHexEncodedString(QCRFile* file, const char* key, const char* text) {
  QCRFileWriteHashKey(file, key);
  writeHexString(file, text);
  file->needs_comma = true;
}

void QCRFileWriteHashEntryBoolean(QCRFile* file, const char* key, bool value) {
  QCRFileWriteHashKey(file, key);
  writeText(file, value ? "true" : "false");
  file->needs_comma = true;
}

void QCRFileWriteHashEntryRollouts(QCRFile* file, const char* rollouts_json) {
  if (rollouts_json == nullptr || *rollouts_json == '\0') return;
  QCRFileWriteHashKey(file, "rollouts");
  writeText(file, rollouts_json);
  file->needs_comma = true;
}

void QCRFileWriteArrayEntryUint64(QCRFile* file, std::uint64_t value) {
  commaIfNeeded(file);
  QCRFileWriteUInt64(file, value, false);
  file->needs_comma = true;
}

void QCRFileWriteArrayEntryString(QCRFile* file, const char* text) {
  commaIfNeeded(file);
  writeStringOrNull(file, text);
  file->needs_comma = true;
}

void QCRFileWriteArrayEntryHexEncodedString(QCRFile* file, const char* text) {
  commaIfNeeded(file);
  writeHexString(file, text);
  file->needs_comma = true;
}

void QCRFileWriteStringUnquoted(QCRFile* file, const char* text) {
  if (text != nullptr) writeText(file, text);
}

void QCRFileWriteUInt64(QCRFile* file, std::uint64_t value, bool hexadecimal) {
  char buffer[kQCRFileNumberBufferSize];
  const std::size_t start = QCRFilePrepareUInt64(buffer, value, hexadecimal);
  writeBytes(file, buffer + start, kQCRFileNumberBufferSize - start);
}

void QCRFileWriteInt64(QCRFile* file, std::int64_t value) {
  if (value < 0) {
    writeBytes(file, "-", 1);
    QCRFileWriteUInt64(file, 0 - static_cast<std::uint64_t>(value), false);
  } else {
    QCRFileWriteUInt64(file, static_cast<std::uint64_t>(value), false);
  }
}

bool QCRFileWriteWithRetries(int fd, const void* bytes, std::size_t length) {
  return loopWrite(fd, static_cast<const char*>(bytes), length);
}

std::size_t QCRFilePrepareUInt64(char (&buffer)[kQCRFileNumberBufferSize], std::uint64_t value, bool hexadecimal) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint64_t base = hexadecimal ? 16 : 10;
  std::size_t position = kQCRFileNumberBufferSize;
  do {
    buffer[--position] = kDigits[value % base];
    value /= base;
  } while (value != 0 && position > 0);
  return position;
}

bool QCRFileFDWriteUInt64(int fd, std::uint64_t value, bool hexadecimal) {
  char buffer[kQCRFileNumberBufferSize];
  const std::size_t start = QCRFilePrepareUInt64(buffer, value, hexadecimal);
  return QCRFileWriteWithRetries(fd, buffer + start, kQCRFileNumberBufferSize - start);
}

bool QCRFileFDWriteInt64(int fd, std::int64_t value) {
  if (value < 0) {
    if (!QCRFileWriteWithRetries(fd, "-", 1)) return false;
    return QCRFileFDWriteUInt64(fd, 0 - static_cast<std::uint64_t>(value), false);
  }
  return QCRFileFDWriteUInt64(fd, static_cast<std::uint64_t>(value), false);
}

std::optional<std::string> QCRFileReadRecordBytes(const std::string& path, int* error) {
  platform::FileContents contents = platform::readRegularFileNoFollow(path, kQCRRecordFileMaxSize);
  if (error != nullptr) *error = contents.error;
  if (contents.error != 0) return std::nullopt;
  return std::move(contents.bytes);
}

std::optional<nlohmann::json> QCRFileReadSections(const std::string& path, bool delete_on_failure,
                                                  const QCRFileSectionTransform& transform) {
  if (path.empty()) {
    QCRSDKLogError("Error: input path is invalid\n");
    return std::nullopt;
  }
  int error = 0;
  const std::optional<std::string> contents = QCRFileReadRecordBytes(path, &error);
  if (!contents) {
    if (delete_on_failure) ::unlink(path.c_str());
    QCRSDKLogWarn("Unable to read file %s (%s)\n", path.c_str(), platform::fileErrorText(error));
    return std::nullopt;
  }
  nlohmann::json sections = nlohmann::json::array();
  std::string_view rest = *contents;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::optional<nlohmann::json> parsed = platform::parseJsonText(line);
    if (!parsed) continue;
    if (transform) {
      if (auto kept = transform(*parsed)) sections.push_back(std::move(*kept));
    } else {
      sections.push_back(std::move(*parsed));
    }
  }
  return sections;
}

std::string QCRFileHexEncodeString(std::string_view text) { return platform::hexEncode(bytesOf(text)); }

std::optional<std::string> QCRFileHexDecodeString(std::string_view hex) {
  std::string decoded;
  decoded.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::uint8_t high = QCRNybbleFromChar(hex[i]);
    const std::uint8_t low = QCRNybbleFromChar(hex[i + 1]);
    if (high > 15 || low > 15) break;
    decoded.push_back(static_cast<char>(high << 4 | low));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.data());
  for (std::size_t i = 0; i < decoded.size();) {
    const std::size_t n = QCRUTF8SequenceLength(bytes + i, decoded.size() - i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return decoded;
}

}  // namespace kv::quenda
