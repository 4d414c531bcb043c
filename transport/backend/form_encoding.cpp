#include "transport/backend/form_encoding.h"

#include "core/url_components.h"

namespace kv::backend {

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<core::UrlQueryItem> items;
  items.reserve(fields.size());
  for (const auto& [name, value] : fields) items.push_back(core::UrlQueryItem{name, value});
  std::string body = core::encodeQueryItems(items);
  // The query writer already encodes "+"; keep the rule explicit should that writer ever leave
  // it alone, as URL query writers commonly do.
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    if (c == '+') out += "%2B";
    else out += c;
  }
  return out;
}

}  // namespace kv::backend
