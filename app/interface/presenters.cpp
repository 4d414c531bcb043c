#include "app/interface/presenters.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/log.h"

namespace kv::ui {

std::string_view traySymbol(bool update_required, bool is_streaming) {
  if (update_required) return "exclamationmark.arrow.circlepath";
  if (is_streaming) return "iphone.and.arrow.forward";
  return "display.2";
}

Screen chooseScreen(bool update_required, bool is_streaming, bool signed_in) {
  if (update_required && !is_streaming) return Screen::update_required;
  return signed_in ? Screen::signed_in : Screen::signed_out;
}

std::string_view screenName(Screen screen) {
  switch (screen) {
    case Screen::update_required:
      return "updateRequired";
    case Screen::signed_in:
      return "signedIn";
    case Screen::signed_out:
      return "signedOut";
  }
  return "signedOut";
}

double columnWidth(bool signed_in, double width, double height) {
  if (signed_in) return 560;
  if (width >= 840 && height - 600 < 130) return 860;
  return 440;
}

std::string accountPopoverText(const std::optional<std::string>& email) { return email ? *email : "Signed in"; }

std::string versionText(const std::optional<std::string>& short_version, const std::optional<std::string>& build) {
  return "Version " + short_version.value_or("?") + " (" + build.value_or("?") + ")";
}

std::string updateRequiredMessage(const std::optional<std::string>& message) {
  if (message) return *message;
  return "This version of Kestrelvane can no longer accept connections. Update to keep using it.";
}

std::string lastCheckText(const std::optional<Date>& last_check, Date now, const std::string& locale) {
  if (!last_check) return "Not checked yet";
  const std::optional<std::string> phrase = relativeDatePhrase(now.since_reference - last_check->since_reference, locale, false);
  return phrase ? "Last checked " + *phrase : "Last checked";
}

std::optional<std::string> relativeDatePhrase(double seconds_ago, const std::string& locale, bool numeric) {
  const double magnitude = std::fabs(seconds_ago);
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // The largest unit of which at least one whole has passed.
  static constexpr Step kSteps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                                    {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                                    {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
  double amount = std::floor(magnitude);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const Step& step : kSteps) {
    if (magnitude >= step.seconds) {
      amount = std::floor(magnitude / step.seconds);
      unit = step.unit;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icu::Locale(locale.c_str()), nullptr, UDAT_STYLE_LONG,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  icu::UnicodeString text;
  const double offset = seconds_ago > 0 ? -amount : amount;
  if (U_SUCCESS(status)) {
    if (numeric) {
      formatter.formatNumeric(offset, unit, text, status);
    } else {
      formatter.format(offset, unit, text, status);
    }
  }
  if (U_FAILURE(status)) {
    platform::logError("interface", "relative date: {}", u_errorName(status));
    return std::nullopt;
  }
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

std::string downloadPageUrl() { return "https://" + std::string(kMakerDomain) + "/mac"; }

std::string downloadLinkTitle() { return "Download from " + std::string(kMakerDomain); }

std::vector<PickerOption> displayOptions(const std::vector<DisplayChoice>& displays, std::uint32_t selected) {
  std::vector<PickerOption> options;
  if (displays.empty()) {
    options.push_back({"Main display", selected});
    return options;
  }
  for (const DisplayChoice& display : displays) {
    options.push_back({"Display " + std::to_string(display.id) + " \u00B7 " + std::to_string(display.width) +
                           " \u00D7 " + std::to_string(display.height),
                       display.id});
  }
  return options;
}

std::vector<PickerOption> frameRateOptions() { return {{"60 FPS", 60}, {"Up to 120 FPS", 120}}; }

int optionIndex(const std::vector<PickerOption>& options, std::int64_t value) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == value) return static_cast<int>(i);
  }
  return -1;
}

double lockedCardOpacity(bool is_hosting) { return is_hosting ? 0.6 : 1.0; }

int avatarColorIndex(std::string_view name) {
  if (name.empty()) return 0;
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::uint64_t h = 0;  // unsigned arithmetic wraps exactly as the signed hash's bits do
  for (int32_t i = 0; i < units.length(); ++i) h = h * 31u + static_cast<std::uint16_t>(units.charAt(i));
  const auto signed_h = static_cast<std::int64_t>(h);
  const std::uint64_t magnitude = signed_h < 0 ? (~h + 1) : h;
  return static_cast<int>(magnitude % kAvatarPalette.size());
}

Rgba avatarColor(std::string_view name) { return kAvatarPalette[static_cast<std::size_t>(avatarColorIndex(name))]; }

namespace {
// The first character (extended grapheme cluster) of a UTF-8 text; "" for an empty one.
std::string firstCharacter(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || unicode.isEmpty()) return {};
  clusters->setText(unicode);
  std::string utf8;
  icu::UnicodeString(unicode, 0, clusters->following(0)).toUTF8String(utf8);
  return utf8;
}
}  // namespace

std::string initialOf(std::string_view name) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return {};
  clusters->setText(text);
  for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
       start = end, end = clusters->next()) {
    if (!u_isalpha(text.char32At(start))) continue;
    icu::UnicodeString cluster(text, start, end - start);
    cluster.toUpper(icu::Locale::getRoot());
    std::string utf8;
    cluster.toUTF8String(utf8);
    return utf8;
  }
  return {};
}

std::string avatarName(const std::optional<std::string>& display_name, const std::optional<std::string>& email) {
  if (display_name && display_name->find_first_not_of(" \t") != std::string::npos) return *display_name;
  if (!email) return {};
  std::size_t start = 0;
  while (start < email->size()) {
    const std::size_t at = email->find('@', start);
    const std::size_t end = at == std::string::npos ? email->size() : at;
    if (end > start) return email->substr(start, end - start);
    start = end + 1;
  }
  return *email;
}

double brandMarkStroke(double size) { return std::max(0.085 * size, 1.4); }

AddressLine addressLine(std::string_view text, std::string_view address) {
  const std::size_t start = address.empty() ? std::string_view::npos : text.rfind(address);
  if (start == std::string_view::npos) return {std::string(text), {}, {}};
  const std::size_t at = address.rfind('@');
  const std::size_t cut = start + (at == std::string_view::npos ? address.size() : at);
  AddressLine line{std::string(text.substr(0, cut)), std::string(text.substr(cut)), {}};
  const std::string first = firstCharacter(address);
  line.shortest = first.size() < cut - start ? std::string(text.substr(0, start)) + first + "\u2026" : line.lead;
  return line;
}

CapsuleLook capsuleLook(CapsuleKind kind, double height) {
  constexpr Rgba kWhite{1, 1, 1, 1};
  switch (kind) {
    case CapsuleKind::filled:
      return {600, {0, 0, 0, 1}, height * 0.5, palette::accent, std::nullopt};
    case CapsuleKind::outlined:
      return {500, kWhite, height * 0.5, std::nullopt, palette::line};
    case CapsuleKind::on_image:
      return {500, kWhite, height * 0.5, Rgba{0, 0, 0, 0.3}, Rgba{1, 1, 1, 0.18}};
  }
  return {500, kWhite, height * 0.5, std::nullopt, std::nullopt};
}

}  // namespace kv::ui
