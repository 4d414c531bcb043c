/*
 * Checks the crash-record writer and reader against exact bytes. Each table row's writer runs
 * through written() twice, unbuffered and then buffered, and both runs must yield the row's
 * expected text. section() wraps a body so that each section becomes one line of the form
 * {"name":{...}} followed by a newline. The other tests cover how files are opened and closed, the
 * descriptor-level writers and number formatting, the line-by-line section reader and its optional
 * transform, the hex codec, and which paths are read as records at all.
 */
#include "quenda/crashnest/qcr_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

// Only the bytes field of the read result is kept, so a file that cannot be read compares as
// whatever readWholeFile leaves in it.
std::string contentsOf(const std::filesystem::path& path) { return platform::readWholeFile(path).bytes; }

using Writer = std::function<void(QCRFile*)>;

// The bytes `write` leaves in a fresh file.
std::string written(const Writer& write, bool buffered) {
  // Each call gets its own temporary directory, so the buffered and unbuffered runs of one row
  // never share a file.
  testing::TempDir dir;
  const auto path = dir.path() / "record.qcrrecord";
  QCRFile file;
  EXPECT_TRUE(QCRFileInitWithPath(&file, path.c_str(), buffered));
  write(&file);
  std::size_t bytes = 0;
  // The close reports the file's total byte count through the out-parameter; the size check below
  // proves that buffered bytes still pending at close are flushed and counted.
  EXPECT_TRUE(QCRFileCloseWithOffset(&file, &bytes));
  // A closed file is marked by a descriptor of -1.
  EXPECT_EQ(file.fd, -1);
  const std::string text = contentsOf(path);
  EXPECT_EQ(bytes, text.size());
  return text;
}

// The order matters: the section supplies the outer braces, the key and the trailing newline,
// while the hash supplies the inner braces that the body's entries go into.
void section(QCRFile* f, const char* name, const Writer& body) {
  QCRFileWriteSectionStart(f, name);
  QCRFileWriteHashStart(f);
  body(f);
  QCRFileWriteHashEnd(f);
  QCRFileWriteSectionEnd(f);
}

// name labels the test case and its failure output; expected holds the exact bytes the writer must
// leave, newlines included.
struct Row {
  const char* name;
  Writer write;
  std::string expected;
};

// gtest finds PrintTo through argument-dependent lookup, so a failure names the row instead of
// dumping its std::function.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class QCRFileBytes : public ::testing::TestWithParam<Row> {};

// Both buffering modes must agree byte for byte, so any gap in the buffered path's flushing shows
// up here.
TEST_P(QCRFileBytes, UnbufferedAndBufferedWriteTheTableBytes) {
  EXPECT_EQ(written(GetParam().write, false), GetParam().expected);
  EXPECT_EQ(written(GetParam().write, true), GetParam().expected);
}

// The 2500-character value is used by the row named longer_than_the_buffer; hex-encoded it grows
// to 5000 characters.
const std::string kLong(2500, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, QCRFileBytes,
    ::testing::Values(
        Row{"unsigned",
            [](QCRFile* f) {
              section(f, "n", [](QCRFile* g) {
                QCRFileWriteHashEntryUint64(g, "zero", 0);
                QCRFileWriteHashEntryUint64(g, "one", 1);
                // The largest uint64 must come out as all 20 decimal digits.
                QCRFileWriteHashEntryUint64(g, "max", std::numeric_limits<std::uint64_t>::max());
              });
            },
            "{\"n\":{\"zero\":0,\"one\":1,\"max\":18446744073709551615}}\n"},
        Row{"signed",
            [](QCRFile* f) {
              section(f, "i", [](QCRFile* g) {
                QCRFileWriteHashEntryInt64(g, "neg", -5);
                QCRFileWriteHashEntryInt64(g, "pos", 42);
                // INT64_MIN has no positive counterpart, yet it must print as
                // -9223372036854775808.
                QCRFileWriteHashEntryInt64(g, "min", std::numeric_limits<std::int64_t>::min());
                QCRFileWriteHashEntryInt64(g, "zero", 0);
              });
            },
            "{\"i\":{\"neg\":-5,\"pos\":42,\"min\":-9223372036854775808,\"zero\":0}}\n"},
        Row{"key_lengths",
            [](QCRFile* f) {
              section(f, "k", [](QCRFile* g) {
                // The keys are 11 and 12 characters long and then empty; the empty key still gets
                // its quotes, as "":3 in the expected text.
                QCRFileWriteHashEntryUint64(g, "abcdefghijk", 1);
                QCRFileWriteHashEntryUint64(g, "abcdefghijkl", 2);
                QCRFileWriteHashEntryUint64(g, "", 3);
              });
            },
            "{\"k\":{\"abcdefghijk\":1,\"abcdefghijkl\":2,\"\":3}}\n"},
        Row{"strings",
            [](QCRFile* f) {
              section(f, "s", [](QCRFile* g) {
                // Each byte becomes two lowercase hex digits, so "abc" gives "616263"; an empty
                // string gives "" and a null pointer gives an unquoted null.
                QCRFileWriteHashEntryHexEncodedString(g, "hex", "abc");
                QCRFileWriteHashEntryHexEncodedString(g, "hex_empty", "");
                QCRFileWriteHashEntryHexEncodedString(g, "hex_null", nullptr);
                QCRFileWriteHashEntryString(g, "plain", "/usr/lib/x.so");
                QCRFileWriteHashEntryString(g, "plain_empty", "");
                QCRFileWriteHashEntryString(g, "plain_null", nullptr);
                // The NSString variant takes an optional string: a value is written quoted, and
                // nullopt is written as null.
                QCRFileWriteHashEntryNSString(g, "ns", std::string("v1"));
                QCRFileWriteHashEntryNSString(g, "ns_nil", std::nullopt);
                // Empty and absent values write nothing at all, not even a key, so neither
                // "skipped" nor "skipped2" appears in the expected text and no stray comma is
                // left.
                QCRFileWriteHashEntryNSStringUnlessNilOrEmpty(g, "skipped", std::string());
                QCRFileWriteHashEntryNSStringUnlessNilOrEmpty(g, "skipped2", std::nullopt);
                QCRFileWriteHashEntryBoolean(g, "t", true);
                QCRFileWriteHashEntryBoolean(g, "f", false);
              });
            },
            "{\"s\":{\"hex\":\"616263\",\"hex_empty\":\"\",\"hex_null\":null,\"plain\":\"/usr/lib/x.so\","
            "\"plain_empty\":\"\",\"plain_null\":null,\"ns\":\"v1\",\"ns_nil\":null,\"t\":true,\"f\":false}}\n"},
        Row{"plain_strings_are_escaped",
            [](QCRFile* f) {
              section(f, "e", [](QCRFile* g) {
                // Quotes and backslashes are each written with a leading backslash.
                QCRFileWriteHashEntryString(g, "q", "a\"b\\c");
                QCRFileWriteHashEntryString(g, "c", "\n\t\r\b\f\x01\x1f\x7f");
                // Well-formed multibyte sequences are copied through unchanged.
                QCRFileWriteHashEntryString(g, "utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
                // A name cut in the middle of a character, and stray bytes.
                QCRFileWriteHashEntryString(g, "bad", "ab\xe2\x82|\xff\xc0\xaf|\xed\xa0\x80");
              });
            },
            "{\"e\":{\"q\":\"a\\\"b\\\\c\",\"c\":\"\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\","
            "\"utf8\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\","
            "\"bad\":\"ab\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd\"}}\n"},
        Row{"nesting_and_arrays",
            [](QCRFile* f) {
              // This row builds the nesting by hand, an array of hashes inside one section; the
              // expected text shows commas placed between siblings at every level.
              QCRFileWriteSectionStart(f, "threads");
              QCRFileWriteArrayStart(f);
              QCRFileWriteHashStart(f);
              // A bare key writes the key and its colon, and the array that follows becomes its
              // value.
              QCRFileWriteHashKey(f, "frames");
              QCRFileWriteArrayStart(f);
              QCRFileWriteArrayEntryUint64(f, 1);
              QCRFileWriteArrayEntryUint64(f, 2);
              QCRFileWriteArrayEnd(f);
              QCRFileWriteHashEntryBoolean(f, "crashed", true);
              QCRFileWriteHashEnd(f);
              QCRFileWriteHashStart(f);
              QCRFileWriteHashKey(f, "names");
              QCRFileWriteArrayStart(f);
              QCRFileWriteArrayEntryString(f, "main");
              QCRFileWriteArrayEntryHexEncodedString(f, "A");
              // A null entry in an array is written as null, just as it is in a hash.
              QCRFileWriteArrayEntryString(f, nullptr);
              QCRFileWriteArrayEnd(f);
              QCRFileWriteHashEnd(f);
              QCRFileWriteArrayEnd(f);
              QCRFileWriteSectionEnd(f);
              // A second section starts without a comma.
              section(f, "runtime", [](QCRFile* g) { QCRFileWriteHashEntryUint64(g, "x", 7); });
            },
            "{\"threads\":[{\"frames\":[1,2],\"crashed\":true},{\"names\":[\"main\",\"41\",null]}]}\n"
            "{\"runtime\":{\"x\":7}}\n"},
        Row{"numbers_and_unquoted",
            [](QCRFile* f) {
              // Outside any section nothing adds a newline. The flag selects lowercase hex with no
              // prefix when true and decimal when false, so 255 gives "ff" and "255".
              QCRFileWriteUInt64(f, 255, true);
              QCRFileWriteStringUnquoted(f, " ");
              QCRFileWriteUInt64(f, 255, false);
              QCRFileWriteStringUnquoted(f, " ");
              QCRFileWriteInt64(f, -1);
              QCRFileWriteStringUnquoted(f, " ");
              // The largest uint64 in hex is sixteen f's, with no padding or prefix.
              QCRFileWriteUInt64(f, std::numeric_limits<std::uint64_t>::max(), true);
            },
            "ff 255 -1 ffffffffffffffff"},
        Row{"rollouts_entry_is_one_value",
            [](QCRFile* f) {
              section(f, "exception", [](QCRFile* g) {
                QCRFileWriteHashEntryString(g, "type", "custom");
                // The text is embedded unquoted as the value of a "rollouts" key. A null or empty
                // argument writes nothing, so only one rollouts entry appears.
                QCRFileWriteHashEntryRollouts(g, "{\"rollouts\":[{\"rollout_id\":\"r\"}]}");
                QCRFileWriteHashEntryRollouts(g, nullptr);
                QCRFileWriteHashEntryRollouts(g, "");
              });
              section(f, "error", [](QCRFile* g) {
                // As the first entry of a hash it takes no leading comma, and the entry after it
                // does.
                QCRFileWriteHashEntryRollouts(g, "{\"rollouts\":[]}");
                QCRFileWriteHashEntryInt64(g, "code", -2);
              });
            },
            "{\"exception\":{\"type\":\"custom\",\"rollouts\":{\"rollouts\":[{\"rollout_id\":\"r\"}]}}}\n"
            "{\"error\":{\"rollouts\":{\"rollouts\":[]},\"code\":-2}}\n"},
        Row{"longer_than_the_buffer",
            [](QCRFile* f) {
              section(f, "l", [](QCRFile* g) {
                QCRFileWriteHashEntryString(g, "plain", kLong.c_str());
                QCRFileWriteHashEntryHexEncodedString(g, "hex", kLong.c_str());
              });
            },
            "{\"l\":{\"plain\":\"" + kLong + "\",\"hex\":\"" + [] {
              // The expected hex repeats one two-character pair for each of kLong's 2500 identical
              // bytes.
              std::string hex;
              for (std::size_t i = 0; i < kLong.size(); ++i) hex += "78";
              return hex;
            }() + "\"}}\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// Names that need escaping, written as an array, must parse back to the same strings, except that
// the name cut mid-character comes back altered rather than as written.
TEST(QCRFile, EveryLineOfTheTableParsesBack) {
  testing::TempDir dir;
  const auto path = dir.path() / "escaped.qcrrecord";
  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPathMode(&file, path.c_str(), false, false));
  QCRFileWriteSectionStart(&file, "thread_names");
  QCRFileWriteArrayStart(&file);
  const char* names[] = {"main", "q\"uote", "back\\slash", "new\nline", "\x01\x02", "cut \xe2\x82", "caf\xc3\xa9"};
  for (const char* name : names) QCRFileWriteArrayEntryString(&file, name);
  QCRFileWriteArrayEnd(&file);
  QCRFileWriteSectionEnd(&file);
  ASSERT_TRUE(QCRFileClose(&file));

  // The second argument is false, so a file the reader refuses is kept rather than removed.
  const auto sections = QCRFileReadSections(path, false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  const nlohmann::json expected = {"main", "q\"uote", "back\\slash", "new\nline", "\x01\x02", "cut \xef\xbf\xbd\xef\xbf\xbd",
                                   "caf\xc3\xa9"};
  EXPECT_EQ((*sections)[0]["thread_names"], expected);
}

TEST(QCRFile, AppendModeCountsTheExistingBytesAndTruncateModeStartsEmpty) {
  testing::TempDir dir;
  const auto path = dir.path() / "a.qcrrecord";
  { std::ofstream(path) << "0123456789"; }
  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPath(&file, path.c_str(), false));
  // Opening an existing file without a mode continues after its 10 bytes and counts them from the
  // start.
  EXPECT_EQ(file.bytes_written, 10u);
  QCRFileWriteStringUnquoted(&file, "ab");
  std::size_t bytes = 0;
  ASSERT_TRUE(QCRFileCloseWithOffset(&file, &bytes));
  // The count at close covers the old bytes too: 10 existing plus 2 written gives 12.
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(contentsOf(path), "0123456789ab");

  ASSERT_TRUE(QCRFileInitWithPathMode(&file, path.c_str(), false, true));
  // Reopening with this mode starts the count at zero and empties the file.
  EXPECT_EQ(file.bytes_written, 0u);
  QCRFileWriteStringUnquoted(&file, "c");
  // Buffered: nothing reaches the file before a flush.
  EXPECT_EQ(contentsOf(path), "");
  // The flush writes the pending bytes to the file without closing it.
  QCRFileFlushWriteBuffer(&file);
  EXPECT_EQ(contentsOf(path), "c");
  ASSERT_TRUE(QCRFileClose(&file));
}

TEST(QCRFile, OpeningFailuresAnswerFalse) {
  QCRFile file;
  // A null file, a null path and a path in a directory that does not exist each make the call
  // return false.
  EXPECT_FALSE(QCRFileInitWithPath(nullptr, "/tmp/x", false));
  EXPECT_FALSE(QCRFileInitWithPath(&file, nullptr, false));
  EXPECT_FALSE(QCRFileIsOpen(&file));
  EXPECT_FALSE(QCRFileInitWithPath(&file, "/nonexistent-directory/x.qcrrecord", false));
  // A failed open leaves the descriptor at -1, so a later close has nothing to release.
  EXPECT_EQ(file.fd, -1);
}

TEST(QCRFile, TheStandardDescriptorsAreNeverClosed) {
  QCRFile file;
  file.fd = STDERR_FILENO;
  // Closing reports success for standard error but leaves it open; F_GETFD returns -1 only for a
  // closed descriptor.
  EXPECT_TRUE(QCRFileClose(&file));
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
}

TEST(QCRFile, DescriptorWritesRetryAndFormatNumbers) {
  testing::TempDir dir;
  const auto path = dir.path() / "fd";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // A zero-length write reports false, as does a write to descriptor -1 further down.
  EXPECT_FALSE(QCRFileWriteWithRetries(fd, "", 0));
  EXPECT_TRUE(QCRFileFDWriteUInt64(fd, 0, false));
  EXPECT_TRUE(QCRFileWriteWithRetries(fd, " ", 1));
  EXPECT_TRUE(QCRFileFDWriteInt64(fd, -42));
  EXPECT_TRUE(QCRFileWriteWithRetries(fd, " ", 1));
  // With the hex flag set the value is written without a prefix, giving "abcdef" after "0 -42".
  EXPECT_TRUE(QCRFileFDWriteUInt64(fd, 0xabcdef, true));
  EXPECT_FALSE(QCRFileWriteWithRetries(-1, "x", 1));
  ::close(fd);
  EXPECT_EQ(contentsOf(path), "0 -42 abcdef");

  char buffer[kQCRFileNumberBufferSize];
  // The returned index is where the digits start in the buffer. The 20 decimal digits of the
  // largest uint64 start at 0 and fill the whole buffer.
  const std::size_t start = QCRFilePrepareUInt64(buffer, std::numeric_limits<std::uint64_t>::max(), false);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(std::string(buffer, kQCRFileNumberBufferSize), "18446744073709551615");
}

TEST(QCRFileReadSections, SkipsLinesThatDoNotParseAndKeepsFileOrder) {
  testing::TempDir dir;
  const auto path = dir.path() / "r.qcrrecord";
  { std::ofstream(path) << "{\"a\":1}\n\n{\"b\":2}\n{\"c\":{\"x\":\n{\"d\":4}\n{\"e\":"; }
  auto sections = QCRFileReadSections(path, false);
  ASSERT_TRUE(sections);
  // Blank and unparseable lines are dropped, and the lines that parse keep their order.
  EXPECT_EQ(*sections, nlohmann::json::parse(R"([{"a":1},{"b":2},{"d":4}])"));

  // The transform sees each parsed line: returning nullopt drops the line, and any other value
  // takes its place in the result.
  auto transformed = QCRFileReadSections(path, false, [](const nlohmann::json& line) -> std::optional<nlohmann::json> {
    if (line.contains("b")) return std::nullopt;
    return line.begin().key();
  });
  ASSERT_TRUE(transformed);
  EXPECT_EQ(*transformed, nlohmann::json::parse(R"(["a","d"])"));
}

TEST(QCRFileReadSections, AMissingOrInvalidPathGivesNothing) {
  testing::TempDir dir;
  // An empty path, a missing file and a directory each give nullopt.
  EXPECT_FALSE(QCRFileReadSections("", false));
  EXPECT_FALSE(QCRFileReadSections((dir.path() / "missing").string(), true));
  const auto directory = dir.path() / "a-directory";
  std::filesystem::create_directory(directory);
  EXPECT_FALSE(QCRFileReadSections(directory.string(), false));
  // Too large to read (a sparse file): asked to, the reader removes it.
  const auto huge = dir.path() / "huge.qcrrecord";
  { std::ofstream(huge) << "{}"; }
  // The resize makes the file too large for the reader without writing any data to disk.
  std::filesystem::resize_file(huge, 64 * 1024 * 1024);
  EXPECT_FALSE(QCRFileReadSections(huge.string(), false));
  EXPECT_TRUE(std::filesystem::exists(huge));
  // The reader refuses the same file here too, but with the flag true it also deletes it.
  EXPECT_FALSE(QCRFileReadSections(huge.string(), true));
  EXPECT_FALSE(std::filesystem::exists(huge));
}

TEST(QCRFileHexCodec, EncodesLowercaseAndDecodesUpToTheFirstBadPair) {
  EXPECT_EQ(QCRFileHexEncodeString("abc"), "616263");
  EXPECT_EQ(QCRFileHexEncodeString(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(QCRFileHexEncodeString(""), "");
  struct DecodeRow {
    const char* hex;
    std::optional<std::string> text;
  };
  for (const DecodeRow& row : {DecodeRow{"41zz42", "A"}, DecodeRow{"616263", "abc"}, DecodeRow{"4A4b", "JK"},
                               DecodeRow{"414", "A"}, DecodeRow{"", ""}, DecodeRow{"c3a9", "\xc3\xa9"},
                               DecodeRow{"ff", std::nullopt}, DecodeRow{"g1", ""}}) {
    EXPECT_EQ(QCRFileHexDecodeString(row.hex), row.text) << row.hex;
  }
}

// A record is read only when the path itself is a regular file within the bound; nothing in a
// report folder makes the reader follow a link, block or read without end.
TEST(QCRFileReadRecordBytesTest, ReadsOnlyARegularFileWithinTheBound) {
  testing::TempDir dir;
  const std::filesystem::path good = dir.path() / "good.qcrrecord";
  std::ofstream(good) << "{\"a\":1}\n";
  std::filesystem::create_symlink(good, dir.path() / "link.qcrrecord");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.qcrrecord");
  std::filesystem::create_directory(dir.path() / "folder.qcrrecord");
  // The FIFO and the /dev/zero link check that reading a record never blocks on a pipe or reads a
  // device without end.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.qcrrecord").c_str(), 0600), 0);
  { std::ofstream(dir.path() / "big.qcrrecord"); }
  std::filesystem::resize_file(dir.path() / "big.qcrrecord", kQCRRecordFileMaxSize + 1);
  { std::ofstream(dir.path() / "limit.qcrrecord"); }
  std::filesystem::resize_file(dir.path() / "limit.qcrrecord", kQCRRecordFileMaxSize);

  const struct {
    const char* name;
    int error;
  } rows[] = {{"good.qcrrecord", 0},       {"link.qcrrecord", ELOOP},  {"zero.qcrrecord", ELOOP},
              {"folder.qcrrecord", EISDIR}, {"fifo.qcrrecord", EISDIR}, {"big.qcrrecord", EFBIG},
              {"limit.qcrrecord", 0},      {"missing.qcrrecord", ENOENT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // error starts at -1, so each row also checks that the call overwrites it, with 0 on success.
    int error = -1;
    const std::optional<std::string> bytes = QCRFileReadRecordBytes((dir.path() / row.name).string(), &error);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(bytes.has_value(), row.error == 0);
  }
  // A null error pointer is accepted, and the bytes come back exactly as written.
  EXPECT_EQ(QCRFileReadRecordBytes(good.string(), nullptr), std::optional<std::string>("{\"a\":1}\n"));
  // The section reader goes the same way: a link to a record reads as no file.
  EXPECT_FALSE(QCRFileReadSections((dir.path() / "link.qcrrecord").string(), false));
  EXPECT_TRUE(QCRFileReadSections(good.string(), false));
}

}  // namespace
}  // namespace kv::quenda
