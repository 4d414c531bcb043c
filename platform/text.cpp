#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kv::platform {
namespace {

icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The grapheme boundaries of `text`; null when ICU has no character rules (then each code
// point counts as one character).
std::unique_ptr<icu::BreakIterator> graphemeBreaks(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return nullptr;
  breaks->setText(text);
  return breaks;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // U8_NEXT takes int32_t lengths; no sequence is longer than four bytes, so a window of four
    // keeps texts of any length in range without changing the verdict.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
    std::int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + i, offset, window, c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(offset);
  }
  return true;
}

void appendUtf8(std::string& out, std::uint32_t code_point) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, code_point);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::size_t graphemeCount(std::string_view input) {
  const icu::UnicodeString text = unicodeOf(input);
  const auto breaks = graphemeBreaks(text);
  if (!breaks) return static_cast<std::size_t>(text.countChar32());
  std::size_t count = 0;
  for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
  return count;
}

std::string graphemePrefix(std::string_view input, std::size_t count) {
  const icu::UnicodeString text = unicodeOf(input);
  std::int32_t end = count == 0 ? 0 : text.length();
  if (const auto breaks = graphemeBreaks(text); breaks && count > 0) {
    std::size_t seen = 0;
    for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
      if (++seen == count) {
        end = at;
        break;
      }
    }
  }
  std::string out;
  icu::UnicodeString(text, 0, end).toUTF8String(out);
  return out;
}

}  // namespace kv::platform
