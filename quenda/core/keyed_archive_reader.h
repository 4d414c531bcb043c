#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"

namespace kv::quenda {

// Reads keyed archives (binary or XML property lists with "$objects" and "$top" whose objects
// refer to each other by {"CF$UID": n}).
class KeyedArchiveReader {
 public:
  // Nothing when the bytes are not a keyed archive.
  static std::optional<KeyedArchiveReader> open(const Bytes& bytes);

  // The root object's class name, when it has one.
  std::optional<std::string> rootClassName() const;
  // The string the root object keeps under `key`; nothing when it is absent, null or no string.
  std::optional<std::string> rootString(const std::string& key) const;

 private:
  explicit KeyedArchiveReader(nlohmann::json archive) : archive_(std::move(archive)) {}
  // The object a reference points at; nothing for a dangling or malformed reference.
  const nlohmann::json* resolve(const nlohmann::json& reference) const;
  const nlohmann::json* root() const;

  nlohmann::json archive_;
};

}  // namespace kv::quenda
