/*
 * Tests that the property list reader turns XML and binary lists into JSON or refuses them, and
 * that the keyed archive reader follows references from its root. One table pairs each input with
 * its expected JSON, or with nullopt for a refusal, and covers every value kind, nesting limits,
 * external entities and corrupt binary offsets. One test writes JSON as an XML list and reads it
 * back, and one builds an XML archive whose root refers to present, null, dangling and absent
 * objects.
 */
#include "quenda/core/plist_reader.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/core/keyed_archive_reader.h"

namespace kv::quenda {
namespace {

// The input must be valid hex, because the decoded result is dereferenced without a check.
Bytes hex(const char* text) { return *platform::hexDecode(text); }

// Wraps the body in an XML prologue and a plist root element.
std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// The one expected value for both the XML and the binary rows; data is read back as its base64
// text.
const nlohmann::json kAllKinds = nlohmann::json::parse(
    R"({"s":"text & more","i":-5,"u":42,"r":2.5,"t":true,"f":false,"a":[1,"x"],"d":{"k":"v"},"data":"AAH/"})");

struct ReadRow {
  const char* name;
  Bytes input;
  std::optional<nlohmann::json> expected;
};

// Depth opening tags and then depth closing tags: depth empty arrays nested in one another.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<array>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text;
}

// An expected nullopt means parsePropertyList must refuse the input.
const ReadRow kRows[] = {
    {"an XML list of every kind",
     bytesOf(xml("<dict><key>s</key><string>text &amp; more</string><key>i</key><integer>-5</integer>"
                 "<key>u</key><integer> 42 </integer><key>r</key><real>2.5</real><key>t</key><true/>"
                 "<key>f</key><false/><key>a</key><array><integer>1</integer><string>x</string></array>"
                 "<key>d</key><dict><key>k</key><string>v</string></dict>"
                 "<key>data</key><data>\n\tAAH/\n</data></dict>")),
     kAllKinds},
    {"the same as a binary list",
     hex("62706c6973743030d90102030405060708090a0d10111213141516516151645464617461516651695172517351745175a20b0c"
         "10015178d10e0f516b5176430001ff0813fffffffffffffffb2340040000000000005b746578742026206d6f726509102a081b"
         "1d1f2426282a2c2e303335373a3c3e42434c556162000000000000010100000000000000170000000000000000000000000000"
         "0064"),
     kAllKinds},
    {"a binary keyed archive keeps its references",
     hex("62706c6973743030d20102030b58246f626a656374735424746f70a304050855246e756c6cd106075624636c61737380"
         "02d1090a5a24636c6173736e616d655158d10c0d54726f6f748001080d161b1f25282f31343f41444900000000000001"
         "01000000000000000e0000000000000000000000000000004b"),
     nlohmann::json::parse(
         R"({"$objects":["$null",{"$class":{"CF$UID":2}},{"$classname":"X"}],"$top":{"root":{"CF$UID":1}}})")},
    {"UTF-16 strings with a surrogate pair",
     hex("62706c6973743030d1010251756700630061006600e90020d83dde00080b0d0000000000000101000000000000000300000000"
         "00000000000000000000001c"),
     nlohmann::json{{"u", "caf\u00e9 \U0001F600"}}},
    {"a date", bytesOf(xml("<date>2024-01-01T00:00:00Z</date>")), nlohmann::json(725760000.0)},
    {"text that is no list", bytesOf("hello"), std::nullopt},
    {"two values in one list", bytesOf(xml("<true/><false/>")), std::nullopt},
    {"a dictionary without a key", bytesOf(xml("<dict><string>v</string><string>w</string></dict>")), std::nullopt},
    {"an integer with letters", bytesOf(xml("<integer>12abc</integer>")), std::nullopt},
    {"a real that is no number", bytesOf(xml("<real>nan</real>")), std::nullopt},
    {"an unknown element", bytesOf(xml("<script/>")), std::nullopt},
    {"nesting deeper than the limit", bytesOf(xml(nested(kMaxPlistDepth + 5))), std::nullopt},
    {"nesting within the limit", bytesOf(xml(nested(8))), nlohmann::json::parse("[[[[[[[[]]]]]]]]")},
    {"an external entity is never fetched",
     bytesOf("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
             "<plist version=\"1.0\"><string>&x;</string></plist>"),
     nlohmann::json("")},
    {"a binary list whose array contains itself",
     // One array object (index 0) whose only element is object 0.
     hex("62706c6973743030a10008" "0000000000000101" "0000000000000001" "0000000000000000" "000000000000000a"),
     std::nullopt},
    {"a binary list whose offset table points outside",
     hex("62706c697374303008" "ff" "0000000000000101" "0000000000000001" "0000000000000000" "0000000000000009"),
     std::nullopt},
};

// Parameterised over kRows, with each row running as its own test.
class PropertyLists : public ::testing::TestWithParam<ReadRow> {};

TEST_P(PropertyLists, AreReadOrRefused) {
  // Streams the row's name, so a failure says which input it was.
  EXPECT_EQ(parsePropertyList(GetParam().input), GetParam().expected) << GetParam().name;
}

// Names each instance "row" plus its index in kRows.
INSTANTIATE_TEST_SUITE_P(Table, PropertyLists, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(PropertyLists, WhatIsWrittenReadsBack) {
  const nlohmann::json value = nlohmann::json::parse(R"({"a":[1,-2,"<&>"],"b":{"c":true,"d":1.25}})");
  // Covers a negative integer, a real, booleans, nesting and "<&>", which the XML writer has to
  // escape.
  EXPECT_EQ(parsePropertyList(writeXMLPropertyList(value)), value);
}

TEST(KeyedArchiveReader, FollowsReferencesFromTheRoot) {
  // The root is object 1; its class is UID 3, token UID 2, missing UID 0 (the "$null" string) and
  // dangling UID 99, beyond the four objects.
  const auto reader = KeyedArchiveReader::open(bytesOf(xml(
      "<dict><key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
      "<key>$objects</key><array><string>$null</string>"
      "<dict><key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict>"
      "<key>token</key><dict><key>CF$UID</key><integer>2</integer></dict>"
      "<key>missing</key><dict><key>CF$UID</key><integer>0</integer></dict>"
      "<key>dangling</key><dict><key>CF$UID</key><integer>99</integer></dict></dict>"
      "<string>the token</string><dict><key>$classname</key><string>QNDInstanceIDTokenInfo</string></dict>"
      "</array></dict>")));
  ASSERT_TRUE(reader);
  // The class name is found through the root's $class reference.
  EXPECT_EQ(reader->rootClassName(), std::optional<std::string>("QNDInstanceIDTokenInfo"));
  EXPECT_EQ(reader->rootString("token"), std::optional<std::string>("the token"));
  EXPECT_FALSE(reader->rootString("missing"));   // "$null"
  EXPECT_FALSE(reader->rootString("dangling"));  // no such object
  // A key the root object does not have gives nothing.
  EXPECT_FALSE(reader->rootString("absent"));
}

}  // namespace
}  // namespace kv::quenda
