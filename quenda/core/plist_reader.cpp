/*
 * Turns property lists into nlohmann::json trees and writes JSON back out as XML property lists.
 * parsePropertyList sends bytes starting with "bplist" to BinaryPlist and all other bytes to
 * expat. XmlBuilder's callbacks build a small element tree from the expat events, and xmlValue
 * converts that tree. Both readers stop at the first malformed piece and return nothing rather
 * than a partial tree, and both apply kMaxPlistDepth and kMaxPlistValues. BinaryPlist checks the
 * 32-byte trailer once, then walks the objects recursively from the top index through the offset
 * table. writeValue renders the reverse mapping with tab indentation.
 */
#include "quenda/core/plist_reader.h"

#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/text.h"
#include "quenda/core/civil_date.h"

namespace kv::quenda {
namespace {

// Values one list may hold in all (counting shared objects each time they are reached), so a
// small binary list whose objects refer to each other over and over cannot blow up.
constexpr std::size_t kMaxPlistValues = 200000;

// "yyyy-MM-ddTHH:mm:ssZ" as seconds since 2001-01-01 00:00:00 UTC.
std::optional<double> parseISODate(const std::string& text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char z = 0;
  int consumed = 0;
  // Seven conversions must succeed (%n is not counted). The character after the seconds must be
  // 'Z', and consumed must cover the whole text, so any trailing character rejects the date.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c%n", &year, &month, &day, &hour, &minute, &second, &z,
                  &consumed) != 7 ||
      z != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // Seconds up to 60 admit a leap second. The day is checked only against 31, not against the
  // length of its month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day) - kDaysFrom1970To2001;
  // The time of day is added to the day's seconds, so hour 1, minute 2, second 3 adds 3600 + 120 +
  // 3 = 3723.
  return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

// --- XML ----------------------------------------------------------------------------------------

// The document as a small tree first; expat streams, the list's grammar is easier on a tree.
struct XmlNode {
  std::string name;
  // All character data directly inside the element, joined across its children, including the
  // whitespace between them.
  std::string text;
  std::vector<std::unique_ptr<XmlNode>> children;
};

// root owns the whole tree, and open is the stack of elements not yet closed (raw pointers into
// that tree). failed latches on the first violation, and nodes counts every element seen.
struct XmlBuilder {
  std::unique_ptr<XmlNode> root;
  std::vector<XmlNode*> open;
  bool failed = false;
  std::size_t nodes = 0;

  static void start(void* user, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<XmlBuilder*>(user);
    if (self->failed) return;
    // The stack bound is a little looser than kMaxPlistDepth to leave room for the plist wrapper;
    // xmlValue enforces the exact depth later.
    if (self->open.size() > static_cast<std::size_t>(kMaxPlistDepth) + 2 || ++self->nodes > kMaxPlistValues) {
      self->failed = true;
      return;
    }
    auto node = std::make_unique<XmlNode>();
    node->name = name;
    // The raw pointer stays valid after the move, because moving a unique_ptr does not move the
    // node it owns.
    XmlNode* raw = node.get();
    if (self->open.empty()) {
      // A second top-level element marks the document as failed.
      if (self->root) {
        self->failed = true;
        return;
      }
      self->root = std::move(node);
    } else {
      self->open.back()->children.push_back(std::move(node));
    }
    self->open.push_back(raw);
  }
  static void end(void* user, const XML_Char*) {
    auto* self = static_cast<XmlBuilder*>(user);
    if (!self->failed && !self->open.empty()) self->open.pop_back();
  }
  static void characters(void* user, const XML_Char* text, int length) {
    auto* self = static_cast<XmlBuilder*>(user);
    // Text between child elements lands in the parent's text, which is why containers later
    // require that text to be blank.
    if (!self->failed && !self->open.empty()) self->open.back()->text.append(text, static_cast<std::size_t>(length));
  }
};

// An empty string counts as blank.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The plist element's child is converted at depth 0, and each nesting level adds 1. Any failure
// anywhere below makes the whole result nothing.
std::optional<nlohmann::json> xmlValue(const XmlNode& node, int depth) {
  if (depth > kMaxPlistDepth) return std::nullopt;
  const std::string& name = node.name;
  const bool leaf = node.children.empty();
  if (name == "string" || name == "key") {
    if (!leaf) return std::nullopt;
    // The text is kept verbatim, surrounding whitespace included; a <key> element is also accepted
    // as a value.
    return nlohmann::json(node.text);
  }
  if (name == "true" || name == "false") {
    // Booleans must be empty elements such as <true/>, or hold only whitespace.
    if (!leaf || !isBlank(node.text)) return std::nullopt;
    return nlohmann::json(name == "true");
  }
  if (name == "integer") {
    if (!leaf) return std::nullopt;
    std::string text = node.text;
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    // Surrounding whitespace is trimmed, so "  -7\n" becomes "-7".
    text = text.substr(first, last - first + 1);
    errno = 0;
    char* end = nullptr;
    // Negative numbers go through strtoll into int64, and everything else through strtoull into
    // uint64, so values up to 2^64-1 survive. errno catches out-of-range values and *end catches
    // trailing characters, as in "12a".
    if (!text.empty() && text[0] == '-') {
      const long long value = std::strtoll(text.c_str(), &end, 10);
      if (errno || *end) return std::nullopt;
      return nlohmann::json(static_cast<std::int64_t>(value));
    }
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno || *end) return std::nullopt;
    return nlohmann::json(static_cast<std::uint64_t>(value));
  }
  if (name == "real") {
    if (!leaf) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(node.text.c_str(), &end);
    // end equal to the start means no number was read. What follows the number must be blank.
    // Overflow to infinity, as well as "inf" and "nan", is rejected.
    if (end == node.text.c_str() || !isBlank(end) || !std::isfinite(value)) return std::nullopt;
    return nlohmann::json(value);
  }
  if (name == "date") {
    if (!leaf) return std::nullopt;
    // The date text is not trimmed, so whitespace around it makes the date invalid.
    const auto seconds = parseISODate(node.text);
    if (!seconds) return std::nullopt;
    return nlohmann::json(*seconds);
  }
  if (name == "data") {
    if (!leaf) return std::nullopt;
    std::string compact;
    for (char c : node.text)
      if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    const auto bytes = platform::base64Decode(compact);
    if (!bytes) return std::nullopt;
    // The decoded bytes are encoded again, so the JSON holds base64Encode's form, the same form
    // BinaryPlist produces for data.
    return nlohmann::json(platform::base64Encode(*bytes));
  }
  // Containers, and elements with unknown names, must have only whitespace as their own text.
  if (!isBlank(node.text)) return std::nullopt;
  if (name == "array") {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& child : node.children) {
      auto element = xmlValue(*child, depth + 1);
      if (!element) return std::nullopt;
      array.push_back(std::move(*element));
    }
    return array;
  }
  if (name == "dict") {
    // Children alternate key and value, so an odd count cannot be paired.
    if (node.children.size() % 2 != 0) return std::nullopt;
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < node.children.size(); i += 2) {
      const XmlNode& key = *node.children[i];
      if (key.name != "key" || !key.children.empty()) return std::nullopt;
      // For a repeated key, the later pair overwrites the earlier one in the object.
      auto element = xmlValue(*node.children[i + 1], depth + 1);
      if (!element) return std::nullopt;
      // A dictionary of exactly {"CF$UID": <integer>} is how XML lists write archive references.
      object[key.text] = std::move(*element);
    }
    return object;
  }
  // Any other element name rejects the whole list.
  return std::nullopt;
}

std::optional<nlohmann::json> parseXML(const Bytes& bytes) {
  // XML_Parse takes an int length, so larger buffers are refused outright.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  XmlBuilder builder;
  // The unique_ptr frees the parser on every return path.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) return std::nullopt;
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), XmlBuilder::start, XmlBuilder::end);
  XML_SetCharacterDataHandler(parser.get(), XmlBuilder::characters);
  // Never fetch anything a document names (its DTD included).
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole buffer is passed as the final chunk, so expat reports a truncated document as an
  // error.
  const auto status = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 1);
  if (status != XML_STATUS_OK || builder.failed || !builder.root) return std::nullopt;
  const XmlNode& root = *builder.root;
  // The root must be <plist> with exactly one value element. Its attributes are never looked at,
  // because start ignores them.
  if (root.name != "plist" || root.children.size() != 1 || !isBlank(root.text)) return std::nullopt;
  return xmlValue(*root.children[0], 0);
}

// --- Binary -------------------------------------------------------------------------------------

class BinaryPlist {
 public:
  // Holds only a reference, so the instance must not outlive the bytes.
  explicit BinaryPlist(const Bytes& bytes) : bytes_(bytes) {}

  std::optional<nlohmann::json> parse() {
    // The buffer needs the 8-byte header plus the 32-byte trailer. Only the "bplist00" header
    // passes, so other "bplist" versions yield nothing rather than being tried as XML.
    if (bytes_.size() < 8 + 32 || std::memcmp(bytes_.data(), "bplist00", 8) != 0) return std::nullopt;
    const std::size_t trailer = bytes_.size() - 32;
    // In the trailer, byte 6 holds the offset width and byte 7 the reference width. Three 8-byte
    // big-endian fields follow: object count, top index and offset-table position.
    offset_size_ = bytes_[trailer + 6];
    ref_size_ = bytes_[trailer + 7];
    const std::uint64_t count = readBE(trailer + 8, 8);
    const std::uint64_t top = readBE(trailer + 16, 8);
    const std::uint64_t table = readBE(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return std::nullopt;
    if (count == 0 || top >= count || table < 8 || table >= trailer) return std::nullopt;
    // All count entries of the table must fit before the trailer. With the trailer at 68, the
    // table at 60 and 2-byte offsets, at most 4 objects are allowed.
    if (count > (trailer - table) / offset_size_) return std::nullopt;
    object_count_ = count;
    table_ = static_cast<std::size_t>(table);
    end_ = table_;  // objects live between the header and the offset table
    // Every value is reached from the top object, starting at depth 0.
    return object(top, 0);
  }

 private:
  std::uint64_t readBE(std::size_t at, std::size_t size) const {
    std::uint64_t value = 0;
    // Big-endian, byte by byte. Callers have already made sure that at + size lies within the
    // buffer.
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[at + i];
    return value;
  }

  // Reads `size` bytes at `at` when they lie within the object area.
  bool fits(std::size_t at, std::uint64_t size) const { return at >= 8 && at <= end_ && size <= end_ - at; }

  std::optional<std::size_t> offsetOf(std::uint64_t index) const {
    if (index >= object_count_) return std::nullopt;
    const std::uint64_t offset = readBE(table_ + static_cast<std::size_t>(index) * offset_size_, offset_size_);
    // An offset must point into the object area, so the marker byte at it can always be read.
    if (offset < 8 || offset >= end_) return std::nullopt;
    return static_cast<std::size_t>(offset);
  }

  // The length that follows a marker whose low nibble is 0xF: an integer object.
  std::optional<std::uint64_t> lengthAfter(std::size_t& at, std::uint8_t low) const {
    // A low nibble below 15 is the length itself.
    if (low != 0x0F) return low;
    if (!fits(at, 1)) return std::nullopt;
    const std::uint8_t marker = bytes_[at];
    if ((marker & 0xF0) != 0x10) return std::nullopt;
    // A marker 0x1n announces a length of 2^n bytes, and only up to 8 bytes are taken. For
    // example, 0x10 followed by 0x14 gives length 20 and moves at forward by 2.
    const std::size_t size = std::size_t{1} << (marker & 0x0F);
    if (size > 8 || !fits(at + 1, size)) return std::nullopt;
    const std::uint64_t length = readBE(at + 1, size);
    at += 1 + size;
    return length;
  }

  std::optional<nlohmann::json> object(std::uint64_t index, int depth) {
    // values_ counts every visit, so a reference cycle ends at the depth limit and heavy sharing
    // ends at the value limit.
    if (depth > kMaxPlistDepth || ++values_ > kMaxPlistValues) return std::nullopt;
    const auto offset = offsetOf(index);
    if (!offset) return std::nullopt;
    std::size_t at = *offset;
    const std::uint8_t marker = bytes_[at++];
    // The high nibble of the marker is the type; the low nibble is a size exponent, a length or a
    // count.
    const std::uint8_t type = marker >> 4, low = marker & 0x0F;
    switch (type) {
      case 0x0:
        if (marker == 0x08) return nlohmann::json(false);
        if (marker == 0x09) return nlohmann::json(true);
        return std::nullopt;  // null and fill are not property-list values
      case 0x1: {
        // Integers use 2^low bytes. For 16 bytes only the low 8 are kept, taken as signed. Eight
        // bytes are read as signed, so eight 0xFF bytes give -1. Smaller widths stay unsigned.
        const std::size_t size = std::size_t{1} << low;
        if (size > 16 || !fits(at, size)) return std::nullopt;
        if (size == 16) return nlohmann::json(static_cast<std::int64_t>(readBE(at + 8, 8)));
        const std::uint64_t raw = readBE(at, size);
        if (size == 8) return nlohmann::json(static_cast<std::int64_t>(raw));
        return nlohmann::json(raw);
      }
      case 0x2: {
        const std::size_t size = std::size_t{1} << low;
        // Only 4-byte and 8-byte reals exist; a float is widened to double before the finiteness
        // check.
        if ((size != 4 && size != 8) || !fits(at, size)) return std::nullopt;
        double value = 0;
        if (size == 4) {
          const auto bits = static_cast<std::uint32_t>(readBE(at, 4));
          float f = 0;
          std::memcpy(&f, &bits, 4);
          value = f;
        } else {
          const std::uint64_t bits = readBE(at, 8);
          std::memcpy(&value, &bits, 8);
        }
        if (!std::isfinite(value)) return std::nullopt;
        return nlohmann::json(value);
      }
      case 0x3: {
        // Only marker 0x33 is a date. Its double is kept as a plain number of seconds, the same
        // form parseISODate gives.
        if (marker != 0x33 || !fits(at, 8)) return std::nullopt;
        const std::uint64_t bits = readBE(at, 8);
        double value = 0;
        std::memcpy(&value, &bits, 8);
        if (!std::isfinite(value)) return std::nullopt;
        return nlohmann::json(value);
      }
      case 0x4: {
        const auto length = lengthAfter(at, low);
        if (!length || !fits(at, *length)) return std::nullopt;
        const Bytes data(bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(at + *length));
        return nlohmann::json(platform::base64Encode(data));
      }
      case 0x5: {
        const auto length = lengthAfter(at, low);
        if (!length || !fits(at, *length)) return std::nullopt;
        std::string text;
        // Each byte is taken as one code point.
        for (std::size_t i = 0; i < *length; ++i) platform::appendUtf8(text, bytes_[at + i]);  // ASCII, or Latin-1 at worst
        return nlohmann::json(std::move(text));
      }
      case 0x6: {
        const auto units = lengthAfter(at, low);
        // Checking units against end_ / 2 first keeps units * 2 from overflowing inside fits.
        if (!units || *units > end_ / 2 || !fits(at, *units * 2)) return std::nullopt;
        std::string text;
        for (std::uint64_t i = 0; i < *units; ++i) {
          std::uint32_t code = static_cast<std::uint32_t>(readBE(at + i * 2, 2));
          if (code >= 0xD800 && code <= 0xDBFF && i + 1 < *units) {
            const auto next = static_cast<std::uint32_t>(readBE(at + (i + 1) * 2, 2));
            if (next >= 0xDC00 && next <= 0xDFFF) {
              // A high and low surrogate pair combines into one code point: D83D followed by DE00
              // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
              ++i;
            }
          }
          // A low surrogate on its own, or a high surrogate with no low one after it, becomes
          // U+FFFD.
          if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate
          platform::appendUtf8(text, code);
        }
        return nlohmann::json(std::move(text));
      }
      case 0x8: {
        const std::size_t size = static_cast<std::size_t>(low) + 1;
        if (size > 8 || !fits(at, size)) return std::nullopt;
        // A UID takes low+1 bytes and becomes {"CF$UID": n}, the same shape XML lists use, so
        // KeyedArchiveReader reads both.
        return nlohmann::json{{"CF$UID", readBE(at, size)}};
      }
      // Arrays (0xA) and sets (0xC) both become JSON arrays in stored order.
      case 0xA:
      case 0xC: {
        const auto count = lengthAfter(at, low);
        // Each element is a reference of ref_size_ bytes naming an object index, which offsetOf
        // checks against the object count.
        if (!count || *count > end_ / ref_size_ || !fits(at, *count * ref_size_)) return std::nullopt;
        nlohmann::json array = nlohmann::json::array();
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto element = object(readBE(at + i * ref_size_, ref_size_), depth + 1);
          if (!element) return std::nullopt;
          array.push_back(std::move(*element));
        }
        return array;
      }
      case 0xD: {
        const auto count = lengthAfter(at, low);
        // All key references come first, then all value references. With count 2 and 1-byte
        // references, the keys sit at at and at+1 and the values at at+2 and at+3.
        if (!count || *count > end_ / (2 * ref_size_) || !fits(at, *count * 2 * ref_size_)) return std::nullopt;
        nlohmann::json dict = nlohmann::json::object();
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto key = object(readBE(at + i * ref_size_, ref_size_), depth + 1);
          if (!key || !key->is_string()) return std::nullopt;
          auto value = object(readBE(at + (*count + i) * ref_size_, ref_size_), depth + 1);
          if (!value) return std::nullopt;
          // A repeated key overwrites the earlier value.
          dict[key->get<std::string>()] = std::move(*value);
        }
        return dict;
      }
      default:
        return std::nullopt;
    }
  }

  const Bytes& bytes_;
  // Width of each offset-table entry, 1 to 8 bytes.
  std::size_t offset_size_ = 0;
  // Width of each object reference inside arrays and dictionaries, 1 to 8 bytes.
  std::size_t ref_size_ = 0;
  std::uint64_t object_count_ = 0;
  std::size_t table_ = 0;
  // End of the object area: objects must lie between the header and the offset table.
  std::size_t end_ = 0;
  // Values visited so far in this parse, checked against kMaxPlistValues.
  std::size_t values_ = 0;
};

// --- Writing ------------------------------------------------------------------------------------

std::string escaped(const std::string& text) {
  std::string out;
  // Only &, < and > are replaced, since text is written only as element content.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void writeValue(std::string& out, const nlohmann::json& value, int indent) {
  // One tab per nesting level.
  const std::string pad(static_cast<std::size_t>(indent), '\t');
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      out += pad + "<dict>\n";
      // nlohmann::json objects are sorted maps, so keys are written sorted rather than in the
      // order they were read.
      for (const auto& [key, element] : value.items()) {
        out += pad + "\t<key>" + escaped(key) + "</key>\n";
        writeValue(out, element, indent + 1);
      }
      out += pad + "</dict>\n";
      break;
    case nlohmann::json::value_t::array:
      out += pad + "<array>\n";
      for (const auto& element : value) writeValue(out, element, indent + 1);
      out += pad + "</array>\n";
      break;
    case nlohmann::json::value_t::boolean:
      out += pad + (value.get<bool>() ? "<true/>\n" : "<false/>\n");
      break;
    case nlohmann::json::value_t::number_integer:
      out += pad + "<integer>" + std::to_string(value.get<std::int64_t>()) + "</integer>\n";
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += pad + "<integer>" + std::to_string(value.get<std::uint64_t>()) + "</integer>\n";
      break;
    case nlohmann::json::value_t::number_float:
      // fmt's "{}" gives the shortest text that reads back as the same double, for example "0.1".
      out += pad + "<real>" + fmt::format("{}", value.get<double>()) + "</real>\n";
      break;
    case nlohmann::json::value_t::string:
      out += pad + "<string>" + escaped(value.get<std::string>()) + "</string>\n";
      break;
    default:
      // Null and any other kind of value are written as an empty string.
      out += pad + "<string></string>\n";
  }
}

}  // namespace

std::optional<nlohmann::json> parsePropertyList(const Bytes& bytes) {
  if (bytes.empty()) return std::nullopt;
  // Any "bplist" prefix is sent to the binary reader; all other bytes are tried as XML.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist", 6) == 0) return BinaryPlist(bytes).parse();
  return parseXML(bytes);
}

std::optional<nlohmann::json> readPropertyListFile(const std::filesystem::path& path) {
  const platform::FileContents contents = platform::readRegularFileNoFollow(path, kMaxPlistFileSize);
  if (contents.error != 0) {
    // A missing file gives nothing silently, while every other error is logged.
    if (contents.error != ENOENT) {
      platform::logWarning("quenda", "property list {} cannot be read ({})", path.string(), platform::fileErrorText(contents.error));
    }
    return std::nullopt;
  }
  return parsePropertyList(bytesOf(contents.bytes));
}

Bytes writeXMLPropertyList(const nlohmann::json& value) {
  // The DOCTYPE names an external DTD, which parseXML never fetches when the output is read back.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return bytesOf(out);
}

}  // namespace kv::quenda
