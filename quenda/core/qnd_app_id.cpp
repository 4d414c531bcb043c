/*
 * Checks an app ID's shape: the character check runs first, then the leading version number is
 * read, and only version "1" is split on ":" into four fields that are each checked.
 */
#include "quenda/core/qnd_app_id.h"

#include <cctype>
#include <vector>

namespace kv::quenda {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Keeps empty pieces: "1::ios:ab" gives four parts, the second one empty, and an empty text gives
// one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

}  // namespace

bool isSafeIdentifierText(const std::string& text) {
  if (text.empty() || text.find("..") != std::string::npos) return false;
  for (char c : text) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

QNDAppIDValidity validateAppID(const std::string& app_id) {
  if (app_id.empty() || !isSafeIdentifierText(app_id)) return QNDAppIDValidity::invalid;

  std::size_t i = 0;
  while (i < app_id.size() && isDigit(app_id[i])) ++i;
  // The version must be at least one digit followed directly by ":"; "ios:1" stops at i = 0 and
  // "12" runs to the end, so both are invalid.
  if (i == 0 || i >= app_id.size() || app_id[i] != ':') return QNDAppIDValidity::invalid;
  const std::string version = app_id.substr(0, i);
  // The version is compared as text, so "01:…" and "2:…" both come back as an unknown version
  // rather than invalid.
  if (version != "1") return QNDAppIDValidity::validUnknownVersion;

  // version ":" integer ":" platform ":" hexadecimal, then the end.
  const std::vector<std::string> parts = split(app_id, ':');
  // There must be exactly four fields: "1:2:ios:ab:cd" splits into five and is rejected.
  if (parts.size() != 4) return QNDAppIDValidity::invalid;
  if (parts[1].empty()) return QNDAppIDValidity::invalid;
  for (char c : parts[1])
    if (!isDigit(c)) return QNDAppIDValidity::invalid;
  if (parts[2] != "ios") return QNDAppIDValidity::invalid;
  if (parts[3].empty()) return QNDAppIDValidity::invalid;
  for (char c : parts[3])
    if (!isHex(c)) return QNDAppIDValidity::invalid;
  return QNDAppIDValidity::valid;
}

}  // namespace kv::quenda
