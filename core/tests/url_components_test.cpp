/*
 * Tests URL splitting and query handling. UrlComponents::split breaks a text into an optional
 * scheme, user info, host, port, path, query and fragment, or refuses the whole text.
 * decodeQueryItems, encodeQueryItems and firstQueryValue turn a query into name and value items
 * and back. A round-trip test feeds the encoder's output through split and then decodeQueryItems.
 */
#include "core/url_components.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::core {
namespace {

using Parts = UrlComponents;
// Short alias so each row reads on one line; an absent part is none, while a present but empty one
// is "".
constexpr auto none = std::nullopt;

// One split case; parts holds nullopt when the whole text must be refused.
struct SplitRow {
  const char* name;
  const char* text;
  std::optional<Parts> parts;
};

class UrlSplit : public testing::TestWithParam<SplitRow> {};

TEST_P(UrlSplit, FindsEachPart) { EXPECT_EQ(UrlComponents::split(GetParam().text), GetParam().parts); }

// The path is "" rather than absent once a scheme is given, and split leaves percent sequences
// encoded. Any space, non-ASCII byte, second '#', malformed percent sequence, non-digit port, bad
// or empty scheme, or stray bracket refuses the whole text.
const SplitRow kSplitRows[] = {
    {"full", "s://u:p@h:80/a/b?q=1&r#f", Parts{"s", "u:p", "h", "80", "/a/b", "q=1&r", "f"}},
    {"host_and_query", "kestrelvane://pair?a=1", Parts{"kestrelvane", none, "pair", none, "", "a=1", none}},
    {"empty_query_and_fragment", "x://h?#", Parts{"x", none, "h", none, "", "", ""}},
    {"empty_port", "x://h:", Parts{"x", none, "h", "", "", none, none}},
    {"no_authority", "x:h?q", Parts{"x", none, none, none, "h", "q", none}},
    {"empty_host", "x:///p", Parts{"x", none, "", none, "/p", none, none}},
    {"ip_literal", "x://[::1]:9", Parts{"x", none, "[::1]", "9", "", none, none}},
    {"relative", "//h/p", Parts{none, none, "h", none, "/p", none, none}},
    {"query_may_hold_slash_question_plus", "x://h?a=/?+=", Parts{"x", none, "h", none, "", "a=/?+=", none}},
    {"percent_sequences", "x://%41?%2b=%7E", Parts{"x", none, "%41", none, "", "%2b=%7E", none}},
    {"space", "x://h?a=b c", none},
    {"non_ascii", "x://h?a=\xC3\xA9", none},
    {"hash_in_fragment", "x://h#a#b", none},
    {"bad_percent", "x://h?a=%G1", none},
    {"truncated_percent", "x://h?a=%4", none},
    {"port_not_digits", "x://h:8a", none},
    {"scheme_starting_with_digit", "1x://h", none},
    {"empty_scheme", "://h", none},
    {"bracket_in_query", "x://h?a=[", none},
    {"unclosed_ip_literal", "x://[::1", none},
    {"garbage_after_ip_literal", "x://[::1]x", none},
};
INSTANTIATE_TEST_SUITE_P(Rows, UrlSplit, testing::ValuesIn(kSplitRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The length is passed so the NUL stays inside the text instead of ending it.
TEST(UrlSplit, RefusesAnEmbeddedNul) {
  EXPECT_EQ(UrlComponents::split(std::string("x://h?a=\0b", 10)), std::nullopt);
}

TEST(UrlQuery, SplitsAtEveryAmpersandAndTheFirstEquals) {
  using Items = std::vector<UrlQueryItem>;
  // Splits at each '&' and only at the first '='. A name without '=' has no value, while "c=" has
  // an empty one, and a trailing '&' adds an empty name with no value.
  EXPECT_EQ(decodeQueryItems(""), Items{});
  EXPECT_EQ(decodeQueryItems("a=1&b&c=&d=x=y"),
            (Items{{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"d", "x=y"}}));
  EXPECT_EQ(decodeQueryItems("a=1&"), (Items{{"a", "1"}, {"", std::nullopt}}));
  // '+' stays a literal plus rather than a space; only %20 decodes to a space.
  EXPECT_EQ(decodeQueryItems("k=a+b%2Bc%20d"), (Items{{"k", "a+b+c d"}}));
  EXPECT_EQ(decodeQueryItems("n%3D=%26"), (Items{{"n=", "&"}}));
  EXPECT_EQ(decodeQueryItems("h=%C3%A9"), (Items{{"h", "\xC3\xA9"}}));
  // Decoding fails as a whole when the decoded bytes are not UTF-8 or a percent sign has no two
  // digits.
  EXPECT_EQ(decodeQueryItems("h=%C3"), std::nullopt);  // not UTF-8 once decoded
  EXPECT_EQ(decodeQueryItems("h=%"), std::nullopt);
}

TEST(UrlQuery, EncodingIsReadBackUnchanged) {
  const std::vector<UrlQueryItem> items{
      {"host", "h\xC3\xB4te local"}, {"key", "+/="}, {"odd&name", "a#b%c"}, {"flag", std::nullopt}, {"empty", ""}};
  const auto text = encodeQueryItems(items);
  // Space, '+', '=', '&', '#' and '%' are percent-encoded while '/' is left as is, so the text
  // passes split's checks and decodes back to the same items.
  EXPECT_EQ(text, "host=h%C3%B4te%20local&key=%2B/%3D&odd%26name=a%23b%25c&flag&empty=");
  const auto url = UrlComponents::split("x://h?" + text);
  ASSERT_TRUE(url);
  EXPECT_EQ(decodeQueryItems(*url->query), items);
}

TEST(UrlQuery, FirstValueOfANamePassesOverItemsWithoutOne) {
  struct Row {
    const char* url;
    std::optional<std::string> code;
  };
  // firstQueryValue returns the first item named code that has a value, skipping bare names. It
  // gives nullopt when no item has one, when there is no query, or when decoding fails.
  const Row rows[] = {
      {"s:/r?code&code=C2", "C2"},
      {"s:/r?code=C1&code=C2", "C1"},
      {"s:/r?scope=e&code&state=s&code=C3", "C3"},
      {"s:/r?code=&code=C2", ""},  // an empty value is a value
      {"s:/r?code=a%20b", "a b"},
      {"s:/r?code&code", std::nullopt},
      {"s:/r?other=1", std::nullopt},
      {"s:/r", std::nullopt},
      {"s:/r?code=%", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(firstQueryValue(row.url, "code"), row.code) << row.url;
}

}  // namespace
}  // namespace kv::core
