#include "transport/backend/email_address.h"

#include <memory>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text.h"

namespace kv::backend {
namespace {

bool isTrimmed(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; }

}  // namespace

std::string normalizedEmailAddress(std::string_view input) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())));
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end && isTrimmed(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const std::int32_t before = text.moveIndex32(end, -1);
    if (!isTrimmed(text.char32At(before))) break;
    end = before;
  }
  icu::UnicodeString trimmed(text, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

bool isValidEmailAddress(std::string_view address) {
  if (platform::graphemeCount(address) > 254) return false;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(address.data(), static_cast<std::int32_t>(address.size())));
  UErrorCode status = U_ZERO_ERROR;
  static const icu::UnicodeString kPattern(u"[^\\s@]+@[^\\s@]+\\.[^\\s@]+");
  std::unique_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(kPattern, text, 0, status));
  if (U_FAILURE(status)) return false;
  const bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

}  // namespace kv::backend
