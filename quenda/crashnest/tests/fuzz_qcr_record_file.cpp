// Record files come from disk, written by a process that may have died midway: the reader must
// take any bytes. And any text the writer takes as a plain or hex string must read back as one
// well-formed line.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quenda/crashnest/qcr_file.h"

namespace {

std::string scratchPath(const char* name) {
  static const std::string directory = [] {
    char pattern[] = "/tmp/kv-fuzz-qcr-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return directory + "/" + name;
}

bool isUTF8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = kv::quenda::QCRUTF8SequenceLength(bytes + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string raw = scratchPath("raw.qcrrecord");
  if (FILE* file = std::fopen(raw.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    (void)QCRFileReadSections(raw, false);
  }

  // The same bytes through the writer, up to the first zero (the writer takes C strings).
  const std::string text = bytes.substr(0, bytes.find('\0'));
  const std::string written = scratchPath("written.qcrrecord");
  QCRFile file;
  if (!QCRFileInitWithPathMode(&file, written.c_str(), false, size % 2 == 0)) return 0;
  QCRFileWriteSectionStart(&file, "s");
  QCRFileWriteHashStart(&file);
  QCRFileWriteHashEntryString(&file, "plain", text.c_str());
  QCRFileWriteHashEntryHexEncodedString(&file, "hex", text.c_str());
  QCRFileWriteHashEnd(&file);
  QCRFileWriteSectionEnd(&file);
  QCRFileClose(&file);
  const auto sections = QCRFileReadSections(written, false);
  if (!sections || sections->size() != 1) __builtin_trap();
  const auto& values = (*sections)[0]["s"];
  if (!values["plain"].is_string() || !values["hex"].is_string()) __builtin_trap();
  if (isUTF8(text) && values["plain"].get<std::string>() != text) __builtin_trap();
  const auto decoded = QCRFileHexDecodeString(values["hex"].get<std::string>());
  if (isUTF8(text) ? decoded != text : decoded.has_value()) __builtin_trap();
  return 0;
}
