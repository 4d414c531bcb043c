/*
 * Writes nlohmann JSON values as compact text with object keys in sorted order and a fixed
 * escaping, so the same value always gives the same bytes. It also parses text and checks values
 * as they are read. The decoders for integers, Base64 bytes, UUIDs and dates reject wrong types
 * and out-of-range values with JsonError. Each error message names the expected and found type via
 * typeName. JsonObjectReader::find treats a null member like a missing one.
 */
#include "core/wire_json.h"

#include <fmt/format.h>

namespace kv::core {
namespace {

void writeString(const std::string& text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // "/" is always escaped, which keeps the output fixed regardless of where a string appears.
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void writeValue(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Integers are written in plain decimal. Signed and unsigned are kept apart so values beyond
    // the int64 range keep their exact digits.
    case Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // Throwing mid-write leaves `out` partly filled. encodeSortedKeysJSON's caller never sees
      // it, because the exception leaves before the return.
      if (!std::isfinite(d)) throw JsonError("a non-finite number cannot be written");
      // Negative zero is written as 0: "-0" reads back as the integer 0, so writing it would
      // give text that does not survive reading and writing again.
      if (d == 0) d = 0.0;
      // Shortest text that reads back to the same double.
      out += fmt::format("{}", d);
      break;
    }
    case Json::value_t::string: writeString(value.get_ref<const std::string&>(), out); break;
    case Json::value_t::binary: throw JsonError("binary values have no wire form");
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      // Array elements are written in their stored order, recursing for nested values.
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        writeValue(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // nlohmann::json keeps members in a std::map, so iteration is already in byte order
      // of the keys (std::string compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(key, out);
        out += ':';
        writeValue(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::discarded: throw JsonError("a discarded value cannot be written");
  }
}

// Both integer storage kinds are reported as "an integer", so error messages do not depend on how
// a number happened to be parsed or built.
const char* typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a Boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

}  // namespace

std::string encodeSortedKeysJSON(const Json& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

Json parseJson(std::string_view text) {
  std::optional<Json> parsed = platform::parseJsonText(text);
  // Both failure cases share one message, because the platform parser answers only present or
  // absent.
  if (!parsed) throw JsonError("not JSON, or nested too deeply");
  return std::move(*parsed);
}

Json encodeJson(double value) {
  // The same finiteness test as writeValue. Here it fails when the field is encoded, before any
  // text is written.
  if (!std::isfinite(value)) throw JsonError("a non-finite number cannot be written");
  return value;
}

// A date travels as its since_reference number, so a non-finite date throws here too.
Json encodeJson(Date value) { return encodeJson(value.since_reference); }

namespace detail {

void throwTypeError(const char* expected, const Json& got) {
  throw JsonError(std::string("expected ") + expected + ", found " + typeName(got));
}

std::int64_t readSigned(const Json& j, std::int64_t min, std::int64_t max) {
  // An unsigned value is never negative, so only `max` can be exceeded. For example, 300 read as
  // int8_t fails, 300 > 127.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) throw JsonError("integer out of range");
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < min || v > max) throw JsonError("integer out of range");
    return v;
  }
  // Every floating-point value is refused, whole or not, so "2.0" cannot be read as an integer
  // even though "2" can.
  if (j.is_number_float()) throw JsonError("integer out of range or not whole");
  throwTypeError("an integer", j);
}

std::uint64_t readUnsigned(const Json& j, std::uint64_t max) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > max) throw JsonError("integer out of range");
    return v;
  }
  if (j.is_number_integer()) {
    // Parsed text holds non-negative integers as unsigned, but a value built in code (Json(5))
    // is signed: only its sign decides.
    const auto v = j.get<std::int64_t>();
    // The cast happens only after the sign test, so a negative value never wraps to a huge
    // unsigned one.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) throw JsonError("integer out of range");
    return static_cast<std::uint64_t>(v);
  }
  if (j.is_number_float()) throw JsonError("integer out of range or not whole");
  throwTypeError("an integer", j);
}

}  // namespace detail

Bytes JsonDecoder<Bytes>::decode(const Json& j) {
  const auto text = JsonDecoder<std::string>::decode(j);
  // The value must first be a JSON string. Only then is its text checked as Base64.
  auto bytes = platform::base64Decode(text);
  if (!bytes) throw JsonError("not valid Base64");
  return std::move(*bytes);
}

platform::Uuid JsonDecoder<platform::Uuid>::decode(const Json& j) {
  const auto text = JsonDecoder<std::string>::decode(j);
  const auto uuid = platform::Uuid::parse(text);
  if (!uuid) throw JsonError("not a UUID");
  return *uuid;
}

// Any JSON number, integer or not, is accepted and read as a double.
Date JsonDecoder<Date>::decode(const Json& j) { return Date{JsonDecoder<double>::decode(j)}; }

// Only a reference to `object` is kept, so the JSON it reads must outlive the reader.
JsonObjectReader::JsonObjectReader(const Json& object) : object_(object) {
  if (!object_.is_object()) detail::throwTypeError("an object", object_);
}

const Json* JsonObjectReader::find(const char* key) const {
  const auto it = object_.find(key);
  // A member holding null is reported as absent, which makes optional() answer nothing and
  // required() throw "missing required key".
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace kv::core
