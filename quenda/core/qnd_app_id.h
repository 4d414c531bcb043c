#pragma once

#include <string>

namespace kv::quenda {

enum class QNDAppIDValidity {
  valid,
  // A version other than 1: accepted, with an info log.
  validUnknownVersion,
  invalid,
};

// The rules for VELLORAN_APP_ID: "1:<digits>:ios:<hex digits>", or any other leading version
// number followed by ":" (accepted as unknown). Because the ID also names files, URL paths and
// keychain services, every accepted ID consists of letters, digits, ":", "-", "_" and "." only and
// never holds "..".
QNDAppIDValidity validateAppID(const std::string& app_id);

// Whether `text` may appear in a file name, URL path or keychain service unchanged.
bool isSafeIdentifierText(const std::string& text);

}  // namespace kv::quenda
