#include "transport/backend/grapheme_prefix.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kv::backend {

std::string graphemePrefix(std::string_view input, std::size_t count) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::int32_t end = text.length();
  if (U_SUCCESS(status)) {
    breaks->setText(text);
    std::size_t seen = 0;
    for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
      if (++seen == count) {
        end = at;
        break;
      }
    }
    if (count == 0) end = 0;
  }
  std::string out;
  icu::UnicodeString(text, 0, end).toUTF8String(out);
  return out;
}

}  // namespace kv::backend
