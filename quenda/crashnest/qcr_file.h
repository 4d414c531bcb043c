#pragma once

// Crash record files: line-oriented text files in a report's directory, each line one JSON
// object with exactly one key, the section name, whose value is the section's content:
//
//   {"signal":{"number":11,"code":1,"address":0,"name":"SIGSEGV",...}}
//
// No white space anywhere; a line feed ends each section. Numbers are decimal without leading
// zeros (signed ones with a minus sign when negative). Strings are either plain (paths,
// identifiers, versions, thread and queue names, written as JSON strings: the bytes as they
// are, with quotation mark, backslash and control bytes escaped, and a byte that is not part
// of a well-formed UTF-8 sequence written as U+FFFD) or hex (two lowercase hex digits per
// input byte: everything that comes from users or exceptions). A null string is written as null.
//
// The writer (QCRFile and the QCRFileWrite* functions) is safe inside a signal handler: it
// never allocates on its write path, takes no lock and uses only open, write, close and fstat;
// fixed local buffers hold keys, numbers and escaped text. Only a buffered file
// allocates, once, at opening. A QCRFile belongs to one thread at a time.
//
// The reader (QCRFileReadSections) runs in the normal program: it parses each line and skips
// lines that do not parse, such as the last line of a file whose writer was killed midway.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::quenda {

inline constexpr std::size_t kQCRFileWriteBufferSize = 1000;

struct QCRFile {
  int fd = -1;
  // Open objects and arrays.
  int collection_depth = 0;
  // A value was written in the current collection: the next key or element needs a comma.
  bool needs_comma = false;
  bool buffered = false;
  char* write_buffer = nullptr;
  std::size_t buffered_length = 0;
  // The file's size: its size at opening (append mode) plus every byte written since.
  std::size_t bytes_written = 0;
};

// --- Opening and closing -----------------------------------------------------------------

// Opens `path` write-only, creating it with mode 0644, appending or truncating. A buffered file
// collects writes in a 1,000-byte buffer taken at opening.
bool QCRFileInitWithPathMode(QCRFile* file, const char* path, bool append, bool buffered);
// The same, always appending.
bool QCRFileInitWithPath(QCRFile* file, const char* path, bool buffered);
bool QCRFileIsOpen(const QCRFile* file);
void QCRFileFlushWriteBuffer(QCRFile* file);
// Flushes and frees the buffer, reports the bytes written, closes the descriptor (0 to 2 are
// never closed) and resets the record. False, with the record kept, when close fails.
bool QCRFileCloseWithOffset(QCRFile* file, std::size_t* bytes_written);
bool QCRFileClose(QCRFile* file);

// --- Writing (each appends to the current line) --------------------------------------------

void QCRFileWriteSectionStart(QCRFile* file, const char* name);
void QCRFileWriteSectionEnd(QCRFile* file);
void QCRFileWriteHashStart(QCRFile* file);
void QCRFileWriteHashEnd(QCRFile* file);
void QCRFileWriteArrayStart(QCRFile* file);
void QCRFileWriteArrayEnd(QCRFile* file);
void QCRFileWriteHashKey(QCRFile* file, const char* key);
void QCRFileWriteHashEntryUint64(QCRFile* file, const char* key, std::uint64_t value);
void QCRFileWriteHashEntryInt64(QCRFile* file, const char* key, std::int64_t value);
// A plain string; null for a null text.
void QCRFileWriteHashEntryString(QCRFile* file, const char* key, const char* text);
// A plain string from program text; null when there is none.
void QCRFileWriteHashEntryNSString(QCRFile* file, const char* key, const std::optional<std::string>& text);
// Nothing at all when there is no text or it is empty.
void QCRFileWriteHashEntryNSStringUnlessNilOrEmpty(QCRFile* file, const char* key,
                                                    const std::optional<std::string>& text);
// A hex string; null for a null text.
void QCRFileWriteHashEntryHexEncodedString(QCRFile* file, const char* key, const char* text);
void QCRFileWriteHashEntryBoolean(QCRFile* file, const char* key, bool value);
// The "rollouts" entry of exception and error sections: the key, then `rollouts_json` (a
// complete JSON value) as it is. Nothing for a null or empty text.
void QCRFileWriteHashEntryRollouts(QCRFile* file, const char* rollouts_json);
void QCRFileWriteArrayEntryUint64(QCRFile* file, std::uint64_t value);
void QCRFileWriteArrayEntryString(QCRFile* file, const char* text);
void QCRFileWriteArrayEntryHexEncodedString(QCRFile* file, const char* text);
// The text unchanged (ready-made JSON).
void QCRFileWriteStringUnquoted(QCRFile* file, const char* text);
// Digits only, base 10 or 16 (lowercase).
void QCRFileWriteUInt64(QCRFile* file, std::uint64_t value, bool hexadecimal);
void QCRFileWriteInt64(QCRFile* file, std::int64_t value);

// --- Writing straight to a descriptor (the SDK log) ----------------------------------------

inline constexpr std::size_t kQCRFileNumberBufferSize = 20;
// Writes all `length` bytes, retrying short writes, with at most 50 write calls. False for a
// zero length or when a write fails or stops making progress.
bool QCRFileWriteWithRetries(int fd, const void* bytes, std::size_t length);
bool QCRFileFDWriteUInt64(int fd, std::uint64_t value, bool hexadecimal);
bool QCRFileFDWriteInt64(int fd, std::int64_t value);
// Formats `value` right-aligned into `buffer`; the index of its first digit.
std::size_t QCRFilePrepareUInt64(char (&buffer)[kQCRFileNumberBufferSize], std::uint64_t value, bool hexadecimal);

// --- Reading --------------------------------------------------------------------------------

// The largest record file read back: a larger file in a report folder is not one of ours.
inline constexpr std::size_t kQCRRecordFileMaxSize = 8 * 1024 * 1024;
// The bytes of a record file: `path` itself must be a regular file (a symbolic link is not
// followed, a folder, device or pipe is refused) of at most kQCRRecordFileMaxSize bytes.
// Nothing otherwise, with the errno value in `error`.
std::optional<std::string> QCRFileReadRecordBytes(const std::string& path, int* error);

using QCRFileSectionTransform = std::function<std::optional<nlohmann::json>(const nlohmann::json&)>;
// The parsed lines of a record file in file order (each through `transform` when given, which
// may drop a line by returning nothing); lines that do not parse are skipped. Nothing for an
// empty path or a file that cannot be read (removed first when `delete_on_failure`).
std::optional<nlohmann::json> QCRFileReadSections(const std::string& path, bool delete_on_failure,
                                                  const QCRFileSectionTransform& transform = {});

// --- Hex codec ------------------------------------------------------------------------------

std::string QCRFileHexEncodeString(std::string_view text);
// Pairs of hex digits (either case) up to the first pair holding anything else; a trailing odd
// character is ignored. Nothing when the bytes are not UTF-8 text.
std::optional<std::string> QCRFileHexDecodeString(std::string_view hex);

// The length of the well-formed UTF-8 sequence at `bytes` (1 to 4), or 0 when there is none.
std::size_t QCRUTF8SequenceLength(const unsigned char* bytes, std::size_t available);

}  // namespace kv::quenda
