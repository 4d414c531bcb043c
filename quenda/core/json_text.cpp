/*
 * Parses JSON text into nlohmann::json and gives nothing instead of throwing when the text is
 * malformed or nests deeper than kMaxJsonTextDepth; byte buffers go through the same parser.
 */
#include "quenda/core/json_text.h"

namespace kv::quenda {
namespace {

struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> parseJsonText(std::string_view text) {
  try {
    // The callback sees each parse event with its nesting depth, and throwing TooDeep stops the
    // parse at the first level past the limit.
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonTextDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> parseJsonText(const Bytes& bytes) {
  return parseJsonText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kv::quenda
