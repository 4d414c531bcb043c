#include "app/shell/release_feed.h"

#include "platform/json_text.h"

namespace kv::shell {

std::optional<Release> parseRelease(std::string_view body) {
  const auto json = platform::parseJsonText(body);
  if (!json || !json->is_object()) return std::nullopt;
  const auto version = json->find("version");
  const auto build = json->find("build");
  const auto url = json->find("download_url");
  if (version == json->end() || !version->is_string() || build == json->end() || !build->is_number_integer() ||
      url == json->end() || !url->is_string())
    return std::nullopt;
  if (build->is_number_unsigned() && build->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return Release{version->get<std::string>(), build->get<std::int64_t>(), url->get<std::string>()};
}

}  // namespace kv::shell
