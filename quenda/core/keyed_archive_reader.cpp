/*
 * Opens keyed archives and follows their {"CF$UID": n} references. open parses the bytes with
 * parsePropertyList and keeps the tree only when it is an object holding an "$objects" array and a
 * "$top" object. The other methods rely on that check when they call at() on those keys. root
 * resolves "$top"."root" to an entry of "$objects", and rootClassName and rootString read from
 * that object, resolving one further reference where needed.
 */
#include "quenda/core/keyed_archive_reader.h"

#include "quenda/core/plist_reader.h"

namespace kv::quenda {

std::optional<KeyedArchiveReader> KeyedArchiveReader::open(const Bytes& bytes) {
  auto archive = parsePropertyList(bytes);
  if (!archive || !archive->is_object()) return std::nullopt;
  const auto objects = archive->find("$objects");
  const auto top = archive->find("$top");
  if (objects == archive->end() || !objects->is_array() || top == archive->end() || !top->is_object()) {
    return std::nullopt;
  }
  return KeyedArchiveReader(std::move(*archive));
}

const nlohmann::json* KeyedArchiveReader::resolve(const nlohmann::json& reference) const {
  if (!reference.is_object()) return nullptr;
  const auto uid = reference.find("CF$UID");
  if (uid == reference.end() || !uid->is_number_unsigned()) return nullptr;
  // at() cannot throw here because open accepted only archives with an "$objects" array.
  const auto& objects = archive_.at("$objects");
  const std::uint64_t index = uid->get<std::uint64_t>();
  // The index is checked against the table before the cast, so {"CF$UID": 3} in a table of 3
  // objects gives nullptr rather than reading past the end.
  if (index >= objects.size()) return nullptr;
  return &objects[static_cast<std::size_t>(index)];
}

const nlohmann::json* KeyedArchiveReader::root() const {
  const auto& top = archive_.at("$top");
  const auto reference = top.find("root");
  if (reference == top.end()) return nullptr;
  const nlohmann::json* object = resolve(*reference);
  if (!object || !object->is_object()) return nullptr;
  return object;
}

std::optional<std::string> KeyedArchiveReader::rootClassName() const {
  const nlohmann::json* object = root();
  if (!object) return std::nullopt;
  const auto class_reference = object->find("$class");
  if (class_reference == object->end()) return std::nullopt;
  const nlohmann::json* description = resolve(*class_reference);
  if (!description || !description->is_object()) return std::nullopt;
  const auto name = description->find("$classname");
  if (name == description->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<std::string> KeyedArchiveReader::rootString(const std::string& key) const {
  const nlohmann::json* object = root();
  if (!object) return std::nullopt;
  const auto value = object->find(key);
  if (value == object->end()) return std::nullopt;
  // A string stored inline is returned as it is; otherwise the value is taken as a reference into
  // "$objects".
  if (value->is_string()) return value->get<std::string>();
  const nlohmann::json* target = resolve(*value);
  // The string "$null" stored in the objects table marks an absent value, so it is reported as
  // nothing.
  if (!target || !target->is_string() || *target == "$null") return std::nullopt;
  return target->get<std::string>();
}

}  // namespace kv::quenda
